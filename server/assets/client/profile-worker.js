// The profiler's worker: gathers the samples the page posts and hands them
// back in batches for upload. Recording is off unless the options ask for it.
"use strict";
const batch = [];
self.onmessage = (event) => {
  const msg = event.data || {};
  if (msg.type === "sample") {
    batch.push({ t: msg.t, frame: msg.frame });
  } else if (msg.type === "flush") {
    self.postMessage({ type: "batch", samples: batch.splice(0) });
  }
};
