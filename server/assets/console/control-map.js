// The world map of the console and of the public status page. Every element
// marked data-world-map gets one QVMap; one carrying data-server-status is the
// public variant (paths under "status/"), any other the console's ("admin/").
// Names from the server are only ever drawn or set as text, never as markup.
(function () {
  'use strict';

  var MIN_SCALE = 0.005, MAX_SCALE = 8;
  var TILE_BUDGET = 256 * 1024 * 1024;
  var MAX_TILE_LOADS = 6;
  var ZOOM_SETTLE_MS = 120;
  var NPC_SCALE = 1.2, NPC_AREA = 2000;
  var WARP_SCALE = 0.3, WARP_AREA = 6000, WARP_TEXT_SCALE = 0.6;
  var SOURCE_TEXT_SCALE = 0.6;
  var DRAG_PIXELS = 4;

  function clamp(v, lo, hi) { return Math.max(lo, Math.min(hi, v)); }
  function byName(a, b) { return a.name < b.name ? -1 : a.name > b.name ? 1 : a.id - b.id; }
  function zoneLabel(z) { return z.name + ' (' + z.id + ')'; }
  function option(value, text) {
    var o = document.createElement('option');
    o.value = String(value);
    o.textContent = text;
    return o;
  }
  function hasPoint(z) { return Array.isArray(z.origin) && z.origin.length === 2; }

  // Whether (x, z) lies inside the polygon; points on an edge count as inside.
  function insidePolygon(poly, x, z) {
    var inside = false;
    for (var i = 0, j = poly.length - 1; i < poly.length; j = i++) {
      var xi = poly[i][0], zi = poly[i][1], xj = poly[j][0], zj = poly[j][1];
      var cross = (x - xi) * (zj - zi) - (z - zi) * (xj - xi);
      if (Math.abs(cross) < 1e-9 && x >= Math.min(xi, xj) && x <= Math.max(xi, xj) &&
          z >= Math.min(zi, zj) && z <= Math.max(zi, zj)) return true;
      if ((zi > z) !== (zj > z) && x < (xj - xi) * (z - zi) / (zj - zi) + xi) inside = !inside;
    }
    return inside;
  }

  function QVMap(root) {
    this.root = root;
    this.publicMap = root.hasAttribute('data-server-status');
    this.prefix = this.publicMap ? 'status/' : 'admin/';
    this.character = parseInt(root.getAttribute('data-character') || '0', 10) || 0;
    this.canvas = root.querySelector('[data-map-canvas]') || root.querySelector('canvas');
    this.ctx = this.canvas.getContext('2d');
    this.statusEl = root.querySelector('[data-map-status]');
    this.locationEl = root.querySelector('[data-map-location]');
    this.viewSelect = root.querySelector('[data-map-view]');
    this.findSelect = root.querySelector('[data-map-find]');
    this.offlineBox = root.querySelector('[data-map-offline]');
    this.npcBox = root.querySelector('[data-map-npcs]');
    this.warpBox = root.querySelector('[data-map-warps]');
    this.form = root.querySelector('[data-map-teleport]');
    this.roster = root.querySelector('[data-status-roster]');
    this.total = root.querySelector('[data-status-total]');
    this.view = 'world';
    this.cx = 0; this.cz = 0; this.scale = 0.2;
    this.players = []; this.npcs = []; this.warps = []; this.limited = false;
    this.sources = null;
    this.selected = null;
    this.centered = false;
    this.tiles = new Map();
    this.decodedBytes = 0;
    this.loadingTiles = 0;
    this.failedTiles = 0;
    // Never zoomed: a page whose first paint comes within the settle time of
    // its load must still fetch its tiles (only a zoom schedules a repaint).
    this.zoomedAt = -Infinity;
    this.frame = 0;
    this.pointers = new Map();
    this.drawQueued = false;
    this.feedError = '';
  }

  QVMap.prototype.setStatus = function (text) { if (this.statusEl) this.statusEl.textContent = text; };
  QVMap.prototype.setLocation = function (text) { if (this.locationEl) this.locationEl.textContent = text; };

  QVMap.prototype.start = function () {
    var self = this;
    this.bindControls();
    this.resize();
    fetch(this.prefix + 'map-assets/manifest.json', { credentials: 'same-origin' }).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.json();
    }).then(function (manifest) {
      self.useManifest(manifest);
    }, function () {
      self.setStatus(self.publicMap ? 'Map imagery is unavailable.'
        : 'Map data is missing. Run tools/data/extract_maps from the repository root.');
      throw null;
    }).then(function () {
      self.readSources();
      self.fillSelects();
      self.fitWorld();
      self.draw();
      if (self.sources) { self.showSources(); return; }
      if (self.focusSource) self.focusPoint(self.focusSource);
      self.poll();
    }).catch(function (e) {
      if (e !== null) self.setStatus('Map failed: ' + (e && e.message ? e.message : String(e)));
    });
  };

  QVMap.prototype.useManifest = function (m) {
    this.planet = m.planet || { bounds: [0, 0, 1000, 1000], levels: [] };
    this.zones = Array.isArray(m.zones) ? m.zones : [];
    this.zoneByID = new Map();
    for (var i = 0; i < this.zones.length; i++) this.zoneByID.set(this.zones[i].id, this.zones[i]);
  };

  // The item pages' source points, or the console map's one source location
  // from its query.
  QVMap.prototype.readSources = function () {
    var holder = this.root.parentElement && this.root.parentElement.querySelector('script[data-item-sources]');
    if (holder) {
      try { this.sources = JSON.parse(holder.textContent) || []; } catch (e) { this.sources = []; }
      return;
    }
    if (this.publicMap) return;
    var q = new URLSearchParams(window.location.search);
    if (q.has('playfield') && q.has('x') && q.has('z')) {
      var p = parseInt(q.get('playfield'), 10), x = parseFloat(q.get('x')), z = parseFloat(q.get('z'));
      if (p > 0 && isFinite(x) && isFinite(z)) this.focusSource = { name: 'Source location', playfield: p, position: [x, 0, z] };
    }
  };

  QVMap.prototype.fillSelects = function () {
    var self = this;
    if (this.viewSelect) {
      var inside = this.zones.filter(function (z) { return !hasPoint(z); }).sort(byName);
      inside.forEach(function (z) { self.viewSelect.appendChild(option(z.id, zoneLabel(z))); });
      var missing = {};
      (this.sources || []).forEach(function (s) {
        if (!self.zoneByID.has(s.playfield) && !missing[s.playfield]) {
          missing[s.playfield] = true;
          var o = option('missing-' + s.playfield, 'Playfield ' + s.playfield + ' (no map imagery)');
          o.disabled = true;
          self.viewSelect.appendChild(o);
        }
      });
    }
    if (this.findSelect) {
      this.zones.filter(hasPoint).sort(byName).forEach(function (z) {
        self.findSelect.appendChild(option(z.id, zoneLabel(z)));
      });
    }
  };

  QVMap.prototype.bindControls = function () {
    var self = this, c = this.canvas;
    if (this.viewSelect) this.viewSelect.addEventListener('change', function () {
      self.setView(self.viewSelect.value === 'world' ? 'world' : parseInt(self.viewSelect.value, 10));
      self.fitView();
      self.refreshSoon();
    });
    if (this.findSelect) this.findSelect.addEventListener('change', function () {
      var z = self.zoneByID && self.zoneByID.get(parseInt(self.findSelect.value, 10));
      if (!z) return;
      self.setView('world');
      var b = self.zoneBox(z);
      self.fitBounds(b[0], b[1], b[2], b[3]);
      self.refreshSoon();
    });
    this.root.querySelectorAll('[data-map-zoom]').forEach(function (b) {
      b.addEventListener('click', function () {
        var f = parseInt(b.getAttribute('data-map-zoom'), 10) > 0 ? 1.5 : 1 / 1.5;
        self.zoomAt(self.width / 2, self.height / 2, f);
      });
    });
    var center = this.root.querySelector('[data-map-center]');
    if (center) center.addEventListener('click', function () {
      if (self.view === 'world') self.fitWorld(); else self.fitView();
      self.refreshSoon();
    });
    [this.offlineBox, this.npcBox, this.warpBox].forEach(function (b) {
      if (b) b.addEventListener('change', function () { self.refreshSoon(); self.draw(); });
    });
    var choice = this.form && this.form.querySelector('select[name=playfield]');
    if (choice) choice.addEventListener('change', function () {
      var z = self.zoneByID.get(parseInt(choice.value, 10));
      if (z && self.pending) self.choosePoint(z, self.pending.x - z.origin[0], self.pending.z - z.origin[1]);
    });
    document.querySelectorAll('[data-map-source]').forEach(function (a) {
      a.addEventListener('click', function (e) {
        var i = parseInt(a.getAttribute('data-map-source'), 10);
        if (self.sources && self.sources[i]) {
          e.preventDefault();
          self.focusPoint(self.sources[i]);
          self.root.scrollIntoView({ block: 'nearest' });
        }
      });
    });
    c.style.touchAction = 'none';
    c.addEventListener('wheel', function (e) {
      e.preventDefault();
      var r = c.getBoundingClientRect();
      self.zoomAt(e.clientX - r.left, e.clientY - r.top, Math.exp(-0.0015 * e.deltaY));
    }, { passive: false });
    c.addEventListener('pointerdown', function (e) {
      c.setPointerCapture(e.pointerId);
      self.pointers.set(e.pointerId, { x: e.clientX, y: e.clientY, sx: e.clientX, sy: e.clientY, moved: false });
    });
    c.addEventListener('pointermove', function (e) { self.pointerMove(e); });
    var up = function (e) {
      var p = self.pointers.get(e.pointerId);
      self.pointers.delete(e.pointerId);
      if (p && !p.moved && e.type === 'pointerup' && self.pointers.size === 0) {
        var r = c.getBoundingClientRect();
        self.click(e.clientX - r.left, e.clientY - r.top);
      }
      if (self.pointers.size === 0) self.refreshSoon();
    };
    c.addEventListener('pointerup', up);
    c.addEventListener('pointercancel', up);
    window.addEventListener('resize', function () { self.resize(); self.draw(); });
    document.addEventListener('visibilitychange', function () { if (!document.hidden) self.refreshSoon(); });
  };

  QVMap.prototype.pointerMove = function (e) {
    var p = this.pointers.get(e.pointerId);
    if (!p) return;
    if (Math.abs(e.clientX - p.sx) > DRAG_PIXELS || Math.abs(e.clientY - p.sy) > DRAG_PIXELS) p.moved = true;
    if (this.pointers.size === 1) {
      if (p.moved) this.pan(e.clientX - p.x, e.clientY - p.y);
    } else if (this.pointers.size === 2) {
      var other = null;
      this.pointers.forEach(function (q, id) { if (id !== e.pointerId) other = q; });
      var before = Math.hypot(p.x - other.x, p.y - other.y);
      var after = Math.hypot(e.clientX - other.x, e.clientY - other.y);
      var r = this.canvas.getBoundingClientRect();
      var mx = (e.clientX + other.x) / 2 - r.left, my = (e.clientY + other.y) / 2 - r.top;
      this.pan((e.clientX - p.x) / 2, (e.clientY - p.y) / 2);
      if (before > 0) this.zoomAt(mx, my, after / before);
      p.moved = true;
      other.moved = true;
    }
    p.x = e.clientX;
    p.y = e.clientY;
  };

  QVMap.prototype.pan = function (dx, dy) {
    this.cx -= dx / this.scale;
    this.cz += dy / this.scale;
    this.draw();
  };

  QVMap.prototype.zoomAt = function (px, py, factor) {
    var before = this.toMap(px, py);
    this.scale = clamp(this.scale * factor, MIN_SCALE, MAX_SCALE);
    var after = this.toMap(px, py);
    this.cx += before[0] - after[0];
    this.cz += before[1] - after[1];
    this.zoomedAt = performance.now();
    var self = this;
    setTimeout(function () { self.draw(); }, ZOOM_SETTLE_MS + 10);
    this.draw();
    this.refreshSoon();
  };

  QVMap.prototype.resize = function () {
    var dpr = Math.min(2, window.devicePixelRatio || 1);
    var w = Math.max(1, Math.round(this.canvas.clientWidth || this.canvas.width));
    var h = Math.max(1, Math.round(this.canvas.clientHeight || this.canvas.height));
    this.width = w;
    this.height = h;
    this.dpr = dpr;
    if (this.canvas.width !== Math.round(w * dpr) || this.canvas.height !== Math.round(h * dpr)) {
      this.canvas.width = Math.round(w * dpr);
      this.canvas.height = Math.round(h * dpr);
    }
  };

  QVMap.prototype.toScreen = function (x, z) {
    return [(x - this.cx) * this.scale + this.width / 2, this.height / 2 - (z - this.cz) * this.scale];
  };
  QVMap.prototype.toMap = function (sx, sy) {
    return [this.cx + (sx - this.width / 2) / this.scale, this.cz - (sy - this.height / 2) / this.scale];
  };
  // The visible area in map units: left, bottom, right, top.
  QVMap.prototype.area = function () {
    var a = this.toMap(0, this.height), b = this.toMap(this.width, 0);
    return [a[0], a[1], b[0], b[1]];
  };

  QVMap.prototype.zoneBox = function (z) {
    var ox = hasPoint(z) ? z.origin[0] : 0, oz = hasPoint(z) ? z.origin[1] : 0;
    if (Array.isArray(z.boundary) && z.boundary.length > 2) {
      var l = Infinity, b = Infinity, r = -Infinity, t = -Infinity;
      z.boundary.forEach(function (p) {
        l = Math.min(l, p[0]); r = Math.max(r, p[0]); b = Math.min(b, p[1]); t = Math.max(t, p[1]);
      });
      return [l + ox, b + oz, r + ox, t + oz];
    }
    return [ox, oz, ox + (z.width || 0), oz + (z.height || 0)];
  };

  QVMap.prototype.fitBounds = function (l, b, r, t) {
    var w = Math.max(r - l, 1), h = Math.max(t - b, 1);
    this.scale = clamp(0.9 * Math.min(this.width / w, this.height / h), MIN_SCALE, MAX_SCALE);
    this.cx = (l + r) / 2;
    this.cz = (b + t) / 2;
    this.draw();
  };
  QVMap.prototype.fitWorld = function () {
    var b = this.planet.bounds;
    this.fitBounds(b[0], b[1], b[2], b[3]);
  };
  QVMap.prototype.fitView = function () {
    if (this.view === 'world') { this.fitWorld(); return; }
    var z = this.zoneByID.get(this.view);
    if (z) { var b = this.zoneBox(z); this.fitBounds(b[0], b[1], b[2], b[3]); }
  };

  QVMap.prototype.setView = function (v) {
    if (v !== 'world' && !this.zoneByID.has(v)) v = 'world';
    if (this.view !== v) {
      this.view = v;
      this.npcs = [];
      this.warps = [];
      this.limited = false;
      this.selected = null;
    }
    if (this.viewSelect) this.viewSelect.value = String(v);
  };

  // A playfield position in the current view's coordinates, or null.
  QVMap.prototype.project = function (playfield, x, z) {
    if (this.view !== 'world') return playfield === this.view ? [x, z] : null;
    var zone = this.zoneByID.get(playfield);
    if (!zone || !hasPoint(zone)) return null;
    return [x + zone.origin[0], z + zone.origin[1]];
  };

  // Where a player is drawn: its own point, or in the world view the door it
  // came in through.
  QVMap.prototype.playerPoint = function (p) {
    var own = this.project(p.playfield, p.position[0], p.position[2]);
    if (own) return { point: own, entrance: false };
    if (this.view === 'world' && p.entrance) {
      var e = this.project(p.entrance.playfield, p.entrance.position[0], p.entrance.position[2]);
      if (e) return { point: e, entrance: true };
    }
    return null;
  };

  QVMap.prototype.npcDetail = function () {
    var a = this.area();
    return this.scale >= NPC_SCALE && a[2] - a[0] <= NPC_AREA && a[3] - a[1] <= NPC_AREA;
  };
  QVMap.prototype.warpDetail = function () {
    var a = this.area();
    return this.scale >= WARP_SCALE && a[2] - a[0] <= WARP_AREA && a[3] - a[1] <= WARP_AREA;
  };

  // ---- feeds

  QVMap.prototype.poll = function () {
    var self = this;
    var interval = this.publicMap ? 5000 : 1000;
    var next = function () {
      clearTimeout(self.timer);
      self.timer = setTimeout(function () { self.poll(); }, interval);
    };
    if (document.hidden) { next(); return; }
    if (this.polling) return;
    this.polling = true;
    this.refresh().then(function () { self.polling = false; next(); }, function () { self.polling = false; next(); });
  };
  QVMap.prototype.refreshSoon = function () {
    if (this.sources || !this.zones) return;
    var self = this;
    clearTimeout(this.soon);
    this.soon = setTimeout(function () { if (!self.polling) self.poll(); }, 150);
  };

  QVMap.prototype.refresh = function () {
    var self = this, url;
    if (this.publicMap) {
      url = 'status/map-players';
    } else {
      url = 'admin/map-players?offline=' + (this.offlineBox && this.offlineBox.checked ? 1 : 0) +
        '&character=' + this.character;
    }
    return fetch(url, { cache: 'no-store', credentials: 'same-origin' }).then(function (r) {
      if (!r.ok) throw new Error('Player feed returned HTTP ' + r.status);
      return r.json();
    }).then(function (data) {
      self.players = Array.isArray(data.players) ? data.players : [];
      self.feedError = '';
      if (!self.centered) { self.centered = true; self.centerOnCharacter(); }
      if (self.publicMap) { self.fillRoster(); return null; }
      return self.refreshEntities();
    }).then(function () {
      self.draw();
    }).catch(function (e) {
      self.feedError = 'Cannot refresh player positions: ' + (e && e.message ? e.message : String(e));
      self.draw();
    });
  };

  QVMap.prototype.refreshEntities = function () {
    var self = this;
    var wantNPCs = !!(this.npcBox && this.npcBox.checked && this.npcDetail());
    var wantWarps = !!(this.warpBox && this.warpBox.checked && this.warpDetail());
    if (!wantNPCs) this.npcs = [];
    if (!wantWarps) this.warps = [];
    if (!wantNPCs && !wantWarps) { this.limited = false; return Promise.resolve(); }
    var a = this.area();
    var key = this.view + ':' + a.join(',');
    var q = new URLSearchParams({
      view: String(this.view), left: String(a[0]), bottom: String(a[1]), right: String(a[2]), top: String(a[3]),
      npcs: wantNPCs ? '1' : '0', warps: wantWarps ? '1' : '0'
    });
    return fetch('admin/map-entities?' + q.toString(), { cache: 'no-store', credentials: 'same-origin' }).then(function (r) {
      if (!r.ok) throw new Error('Map feed returned HTTP ' + r.status);
      return r.json();
    }).then(function (data) {
      var now = self.area();
      if (self.view + ':' + now.join(',') !== key) return;  // moved meanwhile: the next round asks again
      self.npcs = Array.isArray(data.npcs) ? data.npcs : [];
      self.warps = Array.isArray(data.warps) ? data.warps : [];
      self.limited = !!data.limited;
    });
  };

  QVMap.prototype.centerOnCharacter = function () {
    if (!this.character) return;
    var p = null;
    for (var i = 0; i < this.players.length; i++) if (this.players[i].id === this.character) p = this.players[i];
    if (!p) return;
    var zone = this.zoneByID.get(p.playfield);
    if (zone && !hasPoint(zone) && Array.isArray(zone.levels) && zone.levels.length > 0) {
      this.setView(p.playfield);
      this.cx = p.position[0];
      this.cz = p.position[2];
      this.scale = Math.max(this.scale, 0.75);
    } else {
      this.setView('world');
      var at = this.playerPoint(p);
      if (!at) return;
      this.cx = at.point[0];
      this.cz = at.point[1];
      this.scale = 0.75;
    }
    this.draw();
  };

  QVMap.prototype.fillRoster = function () {
    var self = this;
    var n = this.players.length;
    if (this.total) this.total.textContent = n + ' ' + (n === 1 ? 'player' : 'players') + ' online';
    if (!this.roster) return;
    this.roster.textContent = '';
    if (n === 0) { this.roster.textContent = 'No players are connected right now.'; return; }
    var list = document.createElement('ul');
    this.players.slice().sort(function (a, b) {
      return a.name < b.name ? -1 : a.name > b.name ? 1 : a.id - b.id;
    }).forEach(function (p) {
      var li = document.createElement('li');
      var b = document.createElement('button');
      b.type = 'button';
      b.textContent = p.name + ' (' + p.zone + ')';
      var saved = self.view;
      self.view = 'world';
      var at = self.playerPoint(p);
      self.view = saved;
      if (!at) {
        b.disabled = true;
        var note = document.createElement('small');
        note.textContent = ' Map location unavailable';
        li.appendChild(b);
        li.appendChild(note);
      } else {
        b.addEventListener('click', function () {
          self.setView('world');
          self.cx = at.point[0];
          self.cz = at.point[1];
          self.scale = Math.max(self.scale, 0.75);
          self.draw();
        });
        li.appendChild(b);
      }
      list.appendChild(li);
    });
    this.roster.appendChild(list);
  };

  // ---- source points

  QVMap.prototype.showSources = function () {
    if (this.root.hasAttribute('data-map-overview')) {
      var l = Infinity, b = Infinity, r = -Infinity, t = -Infinity, self = this;
      this.setView('world');
      this.sources.forEach(function (s) {
        var p = self.project(s.playfield, s.position[0], s.position[2]);
        if (!p) return;
        l = Math.min(l, p[0]); r = Math.max(r, p[0]); b = Math.min(b, p[1]); t = Math.max(t, p[1]);
      });
      if (l <= r) {
        this.fitBounds(l - 50, b - 50, r + 50, t + 50);
        this.scale = Math.min(this.scale, 1);
      }
    } else if (this.sources.length > 0) {
      this.focusPoint(this.sources[0]);
    }
    this.draw();
  };

  QVMap.prototype.focusPoint = function (s) {
    var zone = this.zoneByID.get(s.playfield);
    if (zone && !hasPoint(zone)) this.setView(s.playfield); else this.setView('world');
    var p = this.project(s.playfield, s.position[0], s.position[2]);
    if (!p) return;
    this.cx = p[0];
    this.cz = p[1];
    this.scale = Math.max(this.scale, 1);
    this.draw();
  };

  // ---- drawing

  QVMap.prototype.draw = function () {
    var self = this;
    if (this.drawQueued) return;
    this.drawQueued = true;
    requestAnimationFrame(function () { self.drawQueued = false; self.paint(); });
  };

  QVMap.prototype.paint = function () {
    this.resize();
    var ctx = this.ctx;
    ctx.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
    ctx.fillStyle = '#222';
    ctx.fillRect(0, 0, this.width, this.height);
    if (!this.zones) return;
    this.frame++;
    this.wanted = [];
    var self = this;
    if (this.view === 'world') {
      this.drawLevels(this.planet.levels, this.planet.bounds, null);
      var placed = this.zones.filter(hasPoint).sort(function (a, b) {
        return (b.width || 0) * (b.height || 0) - (a.width || 0) * (a.height || 0);
      });
      placed.forEach(function (z) {
        var side = Math.max(z.width || 0, z.height || 0) * self.scale;
        if (side <= 240 || !Array.isArray(z.levels)) return;
        var ox = z.origin[0], oz = z.origin[1];
        self.drawLevels(z.levels, [ox, oz, ox + z.width, oz + z.height], z);
      });
      ctx.strokeStyle = '#fff';
      ctx.lineWidth = 1;
      placed.forEach(function (z) { self.outline(z, z.origin[0], z.origin[1]); });
    } else {
      var zone = this.zoneByID.get(this.view);
      if (zone) {
        this.drawLevels(zone.levels || [], [0, 0, zone.width, zone.height], null);
        ctx.strokeStyle = '#aaa';
        ctx.lineWidth = 1;
        this.outline(zone, 0, 0);
      }
    }
    this.loadTiles();
    this.evictTiles();
    this.labelBoxes = [];
    this.drawNPCs();
    this.drawWarps();
    this.drawSources();
    this.drawPlayers();
    this.drawSelection();
    this.writeStatus();
  };

  QVMap.prototype.outline = function (z, ox, oz) {
    var ctx = this.ctx, self = this;
    ctx.beginPath();
    if (Array.isArray(z.boundary) && z.boundary.length > 2) {
      z.boundary.forEach(function (p, i) {
        var s = self.toScreen(p[0] + ox, p[1] + oz);
        if (i === 0) ctx.moveTo(s[0], s[1]); else ctx.lineTo(s[0], s[1]);
      });
      ctx.closePath();
    } else {
      var a = this.toScreen(ox, oz + (z.height || 0)), b = this.toScreen(ox + (z.width || 0), oz);
      ctx.rect(a[0], a[1], b[0] - a[0], b[1] - a[1]);
    }
    ctx.stroke();
  };

  // The first level fine enough for the scale, else the finest.
  QVMap.prototype.pickLevel = function (levels, bounds) {
    var units = Math.max(bounds[2] - bounds[0], 1e-9);
    for (var i = 0; i < levels.length; i++) if (levels[i].width / units >= this.scale) return levels[i];
    return levels[levels.length - 1];
  };

  QVMap.prototype.drawLevels = function (levels, bounds, clipZone) {
    if (!levels || levels.length === 0) return;
    var level = this.pickLevel(levels, bounds);
    var ctx = this.ctx, self = this;
    var rect = level.rect, ts = level.tile_size;
    var bl = bounds[0], bb = bounds[1], br = bounds[2], bt = bounds[3];
    var ux = (br - bl) / Math.max(rect[2] - rect[0], 1e-9), uz = (bt - bb) / Math.max(rect[3] - rect[1], 1e-9);
    ctx.save();
    if (clipZone && Array.isArray(clipZone.boundary) && clipZone.boundary.length > 2) {
      ctx.beginPath();
      clipZone.boundary.forEach(function (p, i) {
        var s = self.toScreen(p[0] + clipZone.origin[0], p[1] + clipZone.origin[1]);
        if (i === 0) ctx.moveTo(s[0], s[1]); else ctx.lineTo(s[0], s[1]);
      });
      ctx.closePath();
      ctx.clip();
    }
    for (var r = 0; r < level.rows; r++) {
      for (var c = 0; c < level.columns; c++) {
        var px0 = c * ts, py0 = r * ts;
        var pw = Math.min(ts, level.width - px0), ph = Math.min(ts, level.height - py0);
        if (pw <= 0 || ph <= 0) continue;
        var x0 = bl + (px0 - rect[0]) * ux, x1 = bl + (px0 + pw - rect[0]) * ux;
        var z0 = bt - (py0 - rect[1]) * uz, z1 = bt - (py0 + ph - rect[1]) * uz;
        var a = this.toScreen(x0, z0), b = this.toScreen(x1, z1);
        if (b[0] < 0 || a[0] > this.width || b[1] < 0 || a[1] > this.height) continue;
        var index = level.order === 'column' ? c * level.rows + r : r * level.columns + c;
        var path = level.tiles[index];
        if (!path) continue;
        var tile = this.tiles.get(path);
        if (tile && tile.image) {
          tile.used = this.frame;
          ctx.drawImage(tile.image, a[0], a[1], b[0] - a[0], b[1] - a[1]);
        } else if (!tile) {
          this.wanted.push(path);
        }
      }
    }
    ctx.restore();
  };

  QVMap.prototype.loadTiles = function () {
    var self = this;
    if (performance.now() - this.zoomedAt < ZOOM_SETTLE_MS) return;
    while (this.loadingTiles < MAX_TILE_LOADS && this.wanted.length > 0) {
      var path = this.wanted.shift();
      if (this.tiles.has(path)) continue;
      var tile = { image: null, bytes: 0, used: this.frame, failed: false };
      this.tiles.set(path, tile);
      this.loadingTiles++;
      (function (path, tile) {
        fetch(self.prefix + 'map-assets/' + path, { cache: 'force-cache', credentials: 'same-origin' }).then(function (r) {
          if (!r.ok) throw new Error('HTTP ' + r.status);
          return r.blob();
        }).then(function (blob) { return createImageBitmap(blob); }).then(function (image) {
          tile.image = image;
          tile.bytes = image.width * image.height * 4;
          self.decodedBytes += tile.bytes;
        }).catch(function () {
          tile.failed = true;
          self.failedTiles++;
        }).then(function () {
          self.loadingTiles--;
          self.draw();
        });
      })(path, tile);
    }
  };

  // Decoded tiles past the budget are released, least recently drawn first,
  // never one drawn in this frame.
  QVMap.prototype.evictTiles = function () {
    if (this.decodedBytes <= TILE_BUDGET) return;
    var list = [];
    this.tiles.forEach(function (t, path) { if (t.image) list.push([path, t]); });
    list.sort(function (a, b) { return a[1].used - b[1].used; });
    for (var i = 0; i < list.length && this.decodedBytes > TILE_BUDGET; i++) {
      var t = list[i][1];
      if (t.used === this.frame) break;
      this.decodedBytes -= t.bytes;
      if (t.image.close) t.image.close();
      this.tiles.delete(list[i][0]);
    }
  };

  QVMap.prototype.label = function (text, x, y, colour) {
    var ctx = this.ctx;
    ctx.font = '12px system-ui, sans-serif';
    ctx.lineWidth = 3;
    ctx.strokeStyle = 'rgba(0,0,0,0.8)';
    ctx.strokeText(text, x, y);
    ctx.fillStyle = colour || '#fff';
    ctx.fillText(text, x, y);
  };

  QVMap.prototype.drawNPCs = function () {
    if (!this.npcBox || !this.npcBox.checked) return;
    var ctx = this.ctx, self = this;
    this.npcs.forEach(function (n) {
      var s = self.toScreen(n.point[0], n.point[1]);
      ctx.fillStyle = '#f4b942';
      ctx.beginPath();
      ctx.arc(s[0], s[1], 3, 0, Math.PI * 2);
      ctx.fill();
      if (self.scale >= NPC_SCALE) self.label(n.name, s[0] + 5, s[1] - 4, '#f4b942');
    });
  };

  QVMap.prototype.drawWarps = function () {
    if (!this.warpBox || !this.warpBox.checked) return;
    var ctx = this.ctx, self = this;
    this.warps.forEach(function (w) {
      var s = self.toScreen(w.point[0], w.point[1]);
      if (w.target && self.scale >= WARP_SCALE) {
        var t = self.toScreen(w.target[0], w.target[1]);
        ctx.strokeStyle = '#bc8cff';
        ctx.lineWidth = 1;
        ctx.beginPath();
        ctx.moveTo(s[0], s[1]);
        ctx.lineTo(t[0], t[1]);
        ctx.stroke();
        ctx.fillStyle = '#bc8cff';
        ctx.beginPath();
        ctx.arc(t[0], t[1], 2.5, 0, Math.PI * 2);
        ctx.fill();
      }
      ctx.fillStyle = '#bc8cff';
      ctx.fillRect(s[0] - 5, s[1] - 5, 10, 10);
      if (self.scale >= WARP_TEXT_SCALE && w.destination) self.placeLabel(w.destination, s[0] + 7, s[1] + 4, '#bc8cff');
    });
  };

  QVMap.prototype.sourceList = function () {
    if (this.sources) return this.sources;
    return this.focusSource ? [this.focusSource] : [];
  };

  QVMap.prototype.drawSources = function () {
    var ctx = this.ctx, self = this;
    this.sourceList().forEach(function (src) {
      var p = self.project(src.playfield, src.position[0], src.position[2]);
      if (!p) return;
      var s = self.toScreen(p[0], p[1]);
      var loot = !!src.loot, vending = !!src.vending;
      ctx.beginPath();
      ctx.arc(s[0], s[1], 6, 0, Math.PI * 2);
      ctx.fillStyle = loot && !vending ? '#f4b942' : vending && !loot ? '#55b8ff' : loot ? '#f4b942' : '#21db87';
      ctx.fill();
      if (loot && vending) {
        ctx.beginPath();
        ctx.arc(s[0], s[1], 6, -Math.PI / 2, Math.PI / 2);
        ctx.closePath();
        ctx.fillStyle = '#55b8ff';
        ctx.fill();
      }
      ctx.beginPath();
      ctx.arc(s[0], s[1], 6, 0, Math.PI * 2);
      ctx.strokeStyle = '#102b20';
      ctx.lineWidth = 1.5;
      ctx.stroke();
      if (self.scale >= SOURCE_TEXT_SCALE) self.label(src.name, s[0] + 8, s[1] - 6);
    });
  };

  QVMap.prototype.visiblePlayers = function () {
    var showOffline = !!(this.offlineBox && this.offlineBox.checked), self = this, out = [];
    this.players.forEach(function (p) {
      if (!p.connected && !showOffline && p.id !== self.character) return;
      var at = self.playerPoint(p);
      if (at) out.push({ player: p, point: at.point, entrance: at.entrance });
    });
    return out;
  };

  QVMap.prototype.playerText = function (v) {
    var p = v.player;
    var text = (p.title ? p.title + ' ' : '') + p.name;
    if (!p.connected) text += ' (offline)';
    if (this.view === 'world' && v.entrance) text += ' [' + p.zone + ' entrance]';
    return text;
  };

  // Labels of players close together on screen are stacked in one column
  // instead of being drawn over each other; a crowd shows its first names and
  // how many more stand there. Player and warp labels move down past the ones
  // already placed; labelBoxes keeps what the last paint placed.
  var LABEL_LINE = 14, LABEL_GROUP_PIXELS = 6, LABEL_MOST_LINES = 6, LABEL_WIDTH = 260;

  QVMap.prototype.placeLabel = function (text, x, y, colour) {
    var ctx = this.ctx;
    ctx.font = '12px system-ui, sans-serif';
    var w = ctx.measureText(text).width;
    var boxes = this.labelBoxes;
    var overlaps = function (top) {
      for (var i = 0; i < boxes.length; i++) {
        var b = boxes[i];
        if (x < b.x + b.w && b.x < x + w && Math.abs(b.y - top) < LABEL_LINE) return true;
      }
      return false;
    };
    for (var tries = 0; tries < 40 && overlaps(y); tries++) y += LABEL_LINE;
    boxes.push({ text: text, x: x, y: y, w: w });
    this.label(text, x, y, colour);
  };

  // Splits a list of names joined by ", " into lines no wider than the label width.
  QVMap.prototype.wrapNames = function (names, tail) {
    var ctx = this.ctx, lines = [], line = '';
    ctx.font = '12px system-ui, sans-serif';
    names.forEach(function (n, i) {
      var piece = n + (i < names.length - 1 ? ',' : tail);
      var next = line ? line + ' ' + piece : piece;
      if (line && ctx.measureText(next).width > LABEL_WIDTH) {
        lines.push(line);
        line = piece;
      } else {
        line = next;
      }
    });
    if (line) lines.push(line);
    return lines;
  };

  // Groups players whose dots fall within a few pixels of each other.
  QVMap.prototype.screenGroups = function (shown) {
    var self = this, groups = [];
    shown.forEach(function (v) {
      var s = self.toScreen(v.point[0], v.point[1]);
      var g = null;
      for (var i = 0; i < groups.length && !g; i++) {
        if (Math.abs(groups[i].s[0] - s[0]) <= LABEL_GROUP_PIXELS && Math.abs(groups[i].s[1] - s[1]) <= LABEL_GROUP_PIXELS) g = groups[i];
      }
      if (!g) groups.push(g = { s: s, list: [] });
      g.list.push({ v: v, s: s });
    });
    return groups;
  };

  QVMap.prototype.drawPlayers = function () {
    var self = this;
    var shown = this.visiblePlayers();
    if (this.publicMap) {
      // Players at one point are drawn once with every name.
      var groups = new Map();
      shown.forEach(function (v) {
        var key = v.point[0].toFixed(1) + ',' + v.point[1].toFixed(1);
        if (!groups.has(key)) groups.set(key, []);
        groups.get(key).push(v);
      });
      groups.forEach(function (list) {
        var s = self.toScreen(list[0].point[0], list[0].point[1]);
        self.dot(s, 5, '#00cfff', true);
        var fields = {};
        list.forEach(function (v) { fields[v.player.playfield] = true; });
        var tail = Object.keys(fields).length > 1 ? ' [separate interiors]' : '';
        var lines = self.wrapNames(list.map(function (v) { return v.player.name; }), tail);
        var y = s[1] - 6;
        lines.forEach(function (line) {
          self.placeLabel(line, s[0] + 8, y);
          y = self.labelBoxes[self.labelBoxes.length - 1].y + LABEL_LINE;
        });
      });
      return;
    }
    this.screenGroups(shown).forEach(function (g) {
      g.list.forEach(function (m) {
        var own = m.v.player.id === self.character;
        self.dot(m.s, own ? 7 : 5, own ? '#ff4040' : '#00cfff', m.v.player.connected);
      });
      g.list.sort(function (a, b) {
        var ownA = a.v.player.id === self.character, ownB = b.v.player.id === self.character;
        if (ownA !== ownB) return ownA ? -1 : 1;
        return byName(a.v.player, b.v.player);
      });
      var lines = g.list.map(function (m) { return self.playerText(m.v); });
      if (lines.length > LABEL_MOST_LINES) {
        var more = lines.length - (LABEL_MOST_LINES - 1);
        lines = lines.slice(0, LABEL_MOST_LINES - 1);
        lines.push('+' + more + ' more here');
      }
      var y = g.s[1] - 6;
      lines.forEach(function (line) {
        self.placeLabel(line, g.s[0] + 9, y);
        y = self.labelBoxes[self.labelBoxes.length - 1].y + LABEL_LINE;
      });
    });
  };

  QVMap.prototype.dot = function (s, radius, colour, filled) {
    var ctx = this.ctx;
    ctx.beginPath();
    ctx.arc(s[0], s[1], radius, 0, Math.PI * 2);
    if (filled) {
      ctx.fillStyle = colour;
      ctx.fill();
      ctx.strokeStyle = '#fff';
    } else {
      ctx.strokeStyle = colour;
      ctx.lineWidth = 2;
      ctx.stroke();
      ctx.beginPath();
      ctx.arc(s[0], s[1], radius + 1.5, 0, Math.PI * 2);
      ctx.strokeStyle = '#fff';
    }
    ctx.lineWidth = 1.5;
    ctx.stroke();
  };

  QVMap.prototype.drawSelection = function () {
    if (!this.selected || this.selected.view !== this.view) return;
    var s = this.toScreen(this.selected.x, this.selected.z), ctx = this.ctx;
    ctx.strokeStyle = '#ffeb3b';
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.moveTo(s[0] - 7, s[1] - 7); ctx.lineTo(s[0] + 7, s[1] + 7);
    ctx.moveTo(s[0] + 7, s[1] - 7); ctx.lineTo(s[0] - 7, s[1] + 7);
    ctx.stroke();
  };

  QVMap.prototype.writeStatus = function () {
    var text;
    if (this.sources) {
      text = 'Drag to pan. Pinch or scroll to zoom.';
    } else if (this.feedError) {
      text = this.feedError;
    } else {
      var n = 0;
      this.players.forEach(function (p) { if (p.connected) n++; });
      text = n + ' connected players.';
    }
    if (this.npcBox && this.npcBox.checked) {
      text += this.npcDetail() ? ' ' + this.npcs.length + ' NPCs in view.' : ' Zoom in to see NPCs.';
    }
    if (this.limited) text += ' Marker limit reached; zoom in.';
    if (this.view !== 'world') {
      var z = this.zoneByID.get(this.view);
      if (!z || !Array.isArray(z.levels) || z.levels.length === 0) text += ' No extracted imagery for this playfield yet.';
    }
    if (this.failedTiles > 0) text += ' ' + this.failedTiles + ' tiles failed to load.';
    this.setStatus(text);
  };

  // ---- clicks and the teleport point

  QVMap.prototype.click = function (x, y) {
    var self = this, i, s;
    var sources = this.sourceList();
    for (i = 0; i < sources.length; i++) {
      var src = sources[i], p = this.project(src.playfield, src.position[0], src.position[2]);
      if (!p) continue;
      s = this.toScreen(p[0], p[1]);
      if (Math.hypot(s[0] - x, s[1] - y) <= 10) {
        this.setLocation(src.name + ' - playfield ' + src.playfield + ', X ' + Number(src.position[0]).toFixed(1) +
          ' Z ' + Number(src.position[2]).toFixed(1));
        return;
      }
    }
    if (this.warpBox && this.warpBox.checked) {
      for (i = 0; i < this.warps.length; i++) {
        s = this.toScreen(this.warps[i].point[0], this.warps[i].point[1]);
        if (Math.hypot(s[0] - x, s[1] - y) <= 14) {
          this.setLocation(this.warps[i].name + (this.warps[i].destination ? ' to ' + this.warps[i].destination : ''));
          return;
        }
      }
    }
    var shown = this.visiblePlayers();
    for (i = 0; i < shown.length; i++) {
      if (shown[i].player.id === this.character && !this.publicMap) continue;
      s = this.toScreen(shown[i].point[0], shown[i].point[1]);
      if (Math.hypot(s[0] - x, s[1] - y) <= 9) {
        if (this.publicMap) {
          this.cx = shown[i].point[0];
          this.cz = shown[i].point[1];
          this.draw();
        } else {
          window.location.href = 'admin/players/' + shown[i].player.id;
        }
        return;
      }
    }
    if (!this.form) return;
    var m = this.toMap(x, y);
    this.pickTeleport(m[0], m[1]);
    void self;
  };

  QVMap.prototype.insideZone = function (z, x, zz) {
    if (Array.isArray(z.boundary) && z.boundary.length > 2) return insidePolygon(z.boundary, x, zz);
    return x >= 0 && x <= (z.width || 0) && zz >= 0 && zz <= (z.height || 0);
  };

  QVMap.prototype.pickTeleport = function (x, z) {
    var self = this;
    var label = this.form.querySelector('[data-map-zone-choice]');
    var select = this.form.querySelector('select[name=playfield]');
    this.pending = null;
    if (this.view !== 'world') {
      var zone = this.zoneByID.get(this.view);
      if (!zone) return;
      if (!this.insideZone(zone, x, z)) { this.setLocation("Outside this playfield's mapped boundary."); return; }
      if (label) label.hidden = true;
      this.choosePoint(zone, x, z);
      return;
    }
    var candidates = this.zones.filter(function (c) {
      return hasPoint(c) && self.insideZone(c, x - c.origin[0], z - c.origin[1]);
    }).sort(byName);
    if (candidates.length === 0) {
      this.setLocation('No mapped outdoor playfield at this location.');
      return;
    }
    if (candidates.length === 1) {
      if (label) label.hidden = true;
      this.choosePoint(candidates[0], x - candidates[0].origin[0], z - candidates[0].origin[1]);
      return;
    }
    this.pending = { x: x, z: z };
    this.selected = { view: 'world', x: x, z: z };
    select.textContent = '';
    var first = option('', 'Choose destination playfield');
    first.selected = true;
    select.appendChild(first);
    candidates.forEach(function (c) { select.appendChild(option(c.id, zoneLabel(c))); });
    if (label) label.hidden = false;
    this.form.querySelector('button').disabled = true;
    this.setLocation('Overlapping playfields here: ' + candidates.map(zoneLabel).join(', ') + '. Choose one.');
    this.draw();
  };

  QVMap.prototype.choosePoint = function (zone, x, z) {
    var select = this.form.querySelector('select[name=playfield]');
    if (!select.querySelector('option[value="' + zone.id + '"]')) {
      select.textContent = '';
      select.appendChild(option(zone.id, zoneLabel(zone)));
    }
    select.value = String(zone.id);
    this.form.querySelector('input[name=x]').value = x.toFixed(3);
    this.form.querySelector('input[name=z]').value = z.toFixed(3);
    this.form.querySelector('button').disabled = false;
    var ox = this.view === 'world' && hasPoint(zone) ? zone.origin[0] : 0;
    var oz = this.view === 'world' && hasPoint(zone) ? zone.origin[1] : 0;
    this.selected = { view: this.view, x: x + ox, z: z + oz };
    this.setLocation(zoneLabel(zone) + ': X ' + x.toFixed(3) + ' Z ' + z.toFixed(3));
    this.draw();
  };

  window.QVMap = QVMap;
  function startAll() {
    document.querySelectorAll('[data-world-map]').forEach(function (el) {
      if (el.qvMap) return;
      el.qvMap = new QVMap(el);
      el.qvMap.start();
    });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startAll);
  else startAll();
})();
