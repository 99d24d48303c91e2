// The page's side of the browser's window (window.cpp) and text
// (text_canvas.cpp): the canvas the game is shown in, the presses on it,
// the screen's scale followed, and the glyphs of the browser's own text.
// An emscripten JavaScript library: each function is one the C++ side
// calls.
mergeInto(LibraryManager.library, {
  // What the page keeps between calls.
  $page: {
    canvas: null,
    context: null,
    // The game's wait for a press: what ends it, and the timer of a wait
    // with a bound.
    wake: null,
    timer: 0,
    // A mouse's pointerdown, whose press is taken with the mousedown that
    // follows it, the one that counts the clicks.
    mouse: null,
    // The offscreen canvas that text is drawn into, the face, and the
    // coverage of the glyph drawn last.
    text: null,
    family: '',
    coverage: null,
  },

  // The game's wait for a press, as web_await_press (an EM_ASYNC_JS of
  // window.cpp) awaits it; web_open's dependencies bring it in, for an
  // EM_ASYNC_JS names none.
  $page_press_awaited__deps: ['$page', '$page_wake'],
  $page_press_awaited: function(timeout) {
    return new Promise(function(resolve) {
      page.wake = resolve;
      if (timeout >= 0) page.timer = setTimeout(page_wake, timeout);
    });
  },

  $page_wake__deps: ['$page'],
  $page_wake: function() {
    clearTimeout(page.timer);
    var wake = page.wake;
    page.wake = null;
    if (wake) wake();
  },

  // A press at the event's place, as the device pixel of the backing store
  // under it.
  $page_press__deps: ['$page', '$page_wake'],
  $page_press: function(e, kind) {
    var canvas = page.canvas;
    var r = canvas.getBoundingClientRect();
    var x = Math.floor((e.clientX - r.left) * canvas.width / r.width);
    var y = Math.floor((e.clientY - r.top) * canvas.height / r.height);
    _web_press(kind, x, y, e.timeStamp);
    page_wake();
  },

  // A change of devicePixelRatio is heard through a media query of the
  // ratio now, made again at each change.
  $page_follow_scale: function() {
    var query = matchMedia('(resolution: ' + (window.devicePixelRatio || 1) + 'dppx)');
    query.addEventListener('change', function() {
      _web_rescale();
      page_follow_scale();
    }, {once: true});
  },

  web_open__deps: ['$page', '$page_press', '$page_follow_scale', '$page_press_awaited'],
  web_open: function(width, height, title) {
    var canvas = Module['canvas'];
    var context = canvas && canvas.getContext('2d');
    if (!context) return false;
    page.canvas = canvas;
    page.context = context;
    document.title = UTF8ToString(title);
    canvas.width = width;
    canvas.height = height;
    // A primary press of a pen or of the first finger is the game's at
    // once; a tap is then neither a scroll nor a click's mouse events.
    canvas.addEventListener('pointerdown', function(e) {
      if (!e.isPrimary || e.button !== 0) return;
      if (e.pointerType === 'mouse') {
        page.mouse = e;
        return;
      }
      e.preventDefault();
      page_press(e, 513);
    });
    // A mouse's press: the second of a double-click, as the browser counts
    // clicks, is kind 515, as Windows tells it.
    canvas.addEventListener('mousedown', function(e) {
      if (e.button !== 0) return;
      e.preventDefault();
      var at = page.mouse && page.mouse.timeStamp === e.timeStamp ? page.mouse : e;
      page.mouse = null;
      page_press(at, e.detail > 0 && e.detail % 2 === 0 ? 515 : 513);
    });
    canvas.addEventListener('contextmenu', function(e) {
      e.preventDefault();
    });
    page_follow_scale();
    return true;
  },

  web_resize__deps: ['$page'],
  web_resize: function(width, height) {
    page.canvas.width = width;
    page.canvas.height = height;
  },

  web_put__deps: ['$page'],
  web_put: function(rgba, x, y, width, height) {
    var data = new Uint8ClampedArray(HEAPU8.buffer, rgba, width * height * 4);
    page.context.putImageData(new ImageData(data, width, height), x, y);
  },

  web_scale120: function() {
    return Math.round((window.devicePixelRatio || 1) * 120);
  },

  // ---- text ----

  // The context that text is measured and drawn in: a canvas of its own,
  // never on the page, read back glyph by glyph.
  $page_text__deps: ['$page'],
  $page_text: function() {
    if (!page.text && typeof document == 'object') {
      var canvas = document.createElement('canvas');
      page.text = canvas.getContext('2d', {willReadFrequently: true});
    }
    return page.text;
  },

  web_text_usable__deps: ['$page_text'],
  web_text_usable: function(family) {
    var text = page_text();
    if (!text) return false;
    family = UTF8ToString(family);
    var probe = 'mmmmmmmmmmlli WWW 0123456789 RESET';
    var width = function(font) {
      text.font = '72px ' + font;
      return text.measureText(probe).width;
    };
    return width(family + ', monospace') !== width('monospace') &&
      width(family + ', sans-serif') !== width('sans-serif');
  },

  web_text_use__deps: ['$page'],
  web_text_use: function(family) {
    page.family = UTF8ToString(family);
    // Which face the game's text is drawn in, as the CSS family chosen
    // (data-face on the canvas), for whoever looks: the game never reads it.
    var canvas = Module['canvas'];
    if (canvas) canvas.dataset.face = page.family;
  },

  web_text_size__deps: ['$page', '$page_text'],
  web_text_size: function(rows, metrics) {
    var text = page_text();
    var reference = 1000;
    text.font = reference + 'px ' + page.family;
    var m = text.measureText('x');
    var size = rows * reference / (m.fontBoundingBoxAscent + m.fontBoundingBoxDescent);
    HEAPF64[metrics >> 3] = size;
    HEAPF64[(metrics >> 3) + 1] = m.fontBoundingBoxAscent * size / reference;
  },

  web_text_width__deps: ['$page', '$page_text'],
  web_text_width: function(size, first, second) {
    var text = page_text();
    text.font = size + 'px ' + page.family;
    var s = String.fromCodePoint(first) + (second ? String.fromCodePoint(second) : '');
    return text.measureText(s).width;
  },

  web_text_glyph__deps: ['$page', '$page_text'],
  web_text_glyph: function(size, stretch, c, box) {
    var text = page_text();
    var font = size + 'px ' + page.family;
    var s = String.fromCodePoint(c);
    text.font = font;
    var m = text.measureText(s);
    // Room about the ink the browser says it has, and a little more for
    // its edges' blending; the origin on a whole pixel.
    var pad = 2;
    var left = Math.ceil(Math.max(0, m.actualBoundingBoxLeft) * stretch) + pad;
    var up = Math.ceil(Math.max(0, m.actualBoundingBoxAscent)) + pad;
    var width = left + Math.ceil(Math.max(0, m.actualBoundingBoxRight) * stretch) + pad;
    var height = up + Math.ceil(Math.max(0, m.actualBoundingBoxDescent)) + pad;
    var canvas = text.canvas;
    canvas.width = width;
    canvas.height = height;
    // Sizing the canvas reset its state.
    text.font = font;
    text.setTransform(stretch, 0, 0, 1, left, up);
    text.fillStyle = '#000';
    text.fillText(s, 0, 0);
    var pixels = text.getImageData(0, 0, width, height).data;
    var x0 = width, y0 = height, x1 = 0, y1 = 0;
    for (var y = 0; y < height; ++y)
      for (var x = 0; x < width; ++x)
        if (pixels[(y * width + x) * 4 + 3]) {
          x0 = Math.min(x0, x);
          x1 = Math.max(x1, x + 1);
          y0 = Math.min(y0, y);
          y1 = Math.max(y1, y + 1);
        }
    if (x1 <= x0) x0 = x1 = left, y0 = y1 = up;
    var w = x1 - x0, h = y1 - y0;
    page.coverage = new Uint8Array(w * h);
    for (var y = 0; y < h; ++y)
      for (var x = 0; x < w; ++x)
        page.coverage[y * w + x] = pixels[((y0 + y) * width + x0 + x) * 4 + 3];
    HEAP32[box >> 2] = x0 - left;
    HEAP32[(box >> 2) + 1] = up - y0;
    HEAP32[(box >> 2) + 2] = w;
    HEAP32[(box >> 2) + 3] = h;
    return w * h;
  },

  web_text_coverage__deps: ['$page'],
  web_text_coverage: function(to) {
    HEAPU8.set(page.coverage, to);
  },
});
