// Read-only viewer shell. It only ever reads through the page API of its window.
(function () {
  "use strict";
  var api = window.__TAVLINOR__;
  if (!api || typeof api.invoke !== "function") return;
})();
