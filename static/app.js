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
