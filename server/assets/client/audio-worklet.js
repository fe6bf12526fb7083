// The client's audio processor: passes its input through at the volume the
// page sets, so the page can mute without tearing the graph down.
"use strict";
class QvAudioProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.volume = 1;
    this.port.onmessage = (event) => {
      if (typeof event.data.volume === "number") this.volume = event.data.volume;
    };
  }
  process(inputs, outputs) {
    const input = inputs[0];
    const output = outputs[0];
    for (let c = 0; c < output.length; c++) {
      const src = input[c];
      const dst = output[c];
      for (let i = 0; i < dst.length; i++) dst[i] = src ? src[i] * this.volume : 0;
    }
    return true;
  }
}
registerProcessor("qv-audio", QvAudioProcessor);
