// Progressive enhancement only: every form and link works without this file.
"use strict";

// ---- Board: drag a customer card onto another tab ----
// Dropping posts the same form field to the same address as the card's own "Flytt" form, so
// the server does the filing and the board is shown again with any message.
(function () {
  var board = document.querySelector("[data-board]");
  if (!board) return;
  var dragged = null;

  function columnOf(node) {
    return node && node.closest ? node.closest("[data-tab-id]") : null;
  }

  function clearTargets() {
    board.querySelectorAll(".is-drop-target").forEach(function (c) {
      c.classList.remove("is-drop-target");
    });
  }

  function post(url, fields) {
    var form = document.createElement("form");
    form.method = "post";
    form.action = url;
    Object.keys(fields).forEach(function (name) {
      var input = document.createElement("input");
      input.type = "hidden";
      input.name = name;
      input.value = fields[name];
      form.appendChild(input);
    });
    document.body.appendChild(form);
    form.submit();
  }

  board.addEventListener("dragstart", function (e) {
    var card = e.target.closest ? e.target.closest("[data-assign-url]") : null;
    if (!card) return;
    dragged = card;
    e.dataTransfer.effectAllowed = "move";
    e.dataTransfer.setData("text/plain", card.getAttribute("data-assign-url"));
    card.classList.add("is-dragging");
  });

  board.addEventListener("dragend", function () {
    if (dragged) dragged.classList.remove("is-dragging");
    dragged = null;
    clearTargets();
  });

  board.addEventListener("dragover", function (e) {
    var column = columnOf(e.target);
    if (!dragged || !column) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "move";
    if (!column.classList.contains("is-drop-target")) {
      clearTargets();
      column.classList.add("is-drop-target");
    }
  });

  board.addEventListener("dragleave", function (e) {
    var column = columnOf(e.target);
    if (column && !column.contains(e.relatedTarget)) column.classList.remove("is-drop-target");
  });

  board.addEventListener("drop", function (e) {
    var column = columnOf(e.target);
    if (!dragged || !column) return;
    e.preventDefault();
    var card = dragged;
    clearTargets();
    if (column.contains(card)) return; // dropped where it already is
    card.classList.remove("is-dragging");
    column.querySelector("[data-cards]").appendChild(card);
    post(card.getAttribute("data-assign-url"), { tab_id: column.getAttribute("data-tab-id") });
  });
})();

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

// ---- Customer files: ask before a file is deleted ----
(function () {
  document.querySelectorAll("form[data-file-delete-confirm]").forEach(function (form) {
    form.addEventListener("submit", function (event) {
      if (!window.confirm(form.getAttribute("data-file-delete-confirm"))) event.preventDefault();
    });
  });
})();

// ---- Users: confirm before an account is deactivated (no page switches it back on) ----
(function () {
  document.querySelectorAll("form[data-deactivate-confirm]").forEach(function (form) {
    form.addEventListener("submit", function (event) {
      if (!window.confirm(form.getAttribute("data-deactivate-confirm"))) event.preventDefault();
    });
  });
})();
