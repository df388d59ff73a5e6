// Progressive enhancement only: every form and link works without this file.
"use strict";

// Products: the size field suggests the sizes of the model chosen in the model field, and
// archiving asks first.
(function () {
  function followModel(modelInput) {
    var sizeInput = document.getElementById(modelInput.getAttribute("data-size-input"));
    if (!sizeInput) return;
    var chosen = modelInput.value.trim();
    var listId = "";
    document.querySelectorAll("datalist[data-model]").forEach(function (list) {
      if (list.getAttribute("data-model") === chosen) listId = list.id;
    });
    if (listId) sizeInput.setAttribute("list", listId);
    else sizeInput.removeAttribute("list");
  }
  document.querySelectorAll("input[data-size-input]").forEach(function (modelInput) {
    modelInput.addEventListener("input", function () { followModel(modelInput); });
    modelInput.addEventListener("change", function () { followModel(modelInput); });
    followModel(modelInput);
  });
  document.querySelectorAll("form[data-archive-confirm]").forEach(function (form) {
    form.addEventListener("submit", function (event) {
      if (!window.confirm(form.getAttribute("data-archive-confirm"))) event.preventDefault();
    });
  });
})();
