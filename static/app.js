// Progressive enhancement only: every form and link works without this file.
"use strict";

// Forms that destroy something ask first: the question is the form's data-confirm text.
document.querySelectorAll("form[data-confirm]").forEach(function (form) {
  form.addEventListener("submit", function (event) {
    if (!window.confirm(form.getAttribute("data-confirm"))) event.preventDefault();
  });
});

// ---- Keyboard shortcuts ----
// "/" or Ctrl+K searches customers from any page, "n" on the customer list starts a new
// customer, "?" shows the list of shortcuts. Keys typed into a field are left alone.
(function () {
  var button = document.getElementById("shortcut-button");
  var help = document.getElementById("shortcut-help");
  if (!button || !help) return; // signed out: no shortcuts
  var SEARCH_NEXT = "varnik-search-on-arrival";
  button.hidden = false;

  function setHelp(open) {
    help.hidden = !open;
    button.setAttribute("aria-expanded", open ? "true" : "false");
  }

  function isTyping(el) {
    if (!el) return false;
    if (el.isContentEditable) return true;
    var tag = el.tagName;
    if (tag === "TEXTAREA" || tag === "SELECT") return true;
    if (tag !== "INPUT") return false;
    return !/^(button|submit|reset|checkbox|radio|file|image|range|color)$/i.test(el.type);
  }

  function searchField() { return document.getElementById("customer-search"); }

  function goSearch() {
    var field = searchField();
    if (!field) {
      try { window.sessionStorage.setItem(SEARCH_NEXT, "1"); } catch (err) { /* storage off */ }
      window.location.href = "/customers";
      return;
    }
    setHelp(false);
    field.focus();
    field.select();
  }

  // Arriving from another page's shortcut: the search field takes the keys at once. (A
  // fragment in the address would not do: the browser moves focus to its target on load.)
  try {
    if (window.sessionStorage.getItem(SEARCH_NEXT)) {
      window.sessionStorage.removeItem(SEARCH_NEXT);
      if (searchField()) searchField().focus();
    }
  } catch (err) { /* storage off: the page opens as usual */ }

  button.addEventListener("click", function () { setHelp(help.hidden); });

  document.addEventListener("click", function (e) {
    if (!help.hidden && !help.contains(e.target) && !button.contains(e.target)) setHelp(false);
  });

  document.addEventListener("keydown", function (e) {
    if (e.defaultPrevented || e.isComposing) return;
    var key = e.key;
    if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && (key === "k" || key === "K")) {
      e.preventDefault();
      goSearch();
      return;
    }
    if (key === "Escape" && !help.hidden) {
      setHelp(false);
      button.focus();
      return;
    }
    if (e.ctrlKey || e.metaKey || e.altKey || isTyping(e.target)) return;
    if (key === "/") {
      e.preventDefault();
      goSearch();
    } else if (key === "?") {
      e.preventDefault();
      setHelp(help.hidden);
    } else if ((key === "n" || key === "N") && !e.shiftKey && searchField()) {
      e.preventDefault();
      window.location.href = "/customers/new";
    }
  });
})();

// ---- Moving or deleting a follow-up ----
// A list of follow-ups may hold hundreds of them, and two forms with a date field under each
// made it slow for the browser to build; the forms are made for the one follow-up asked for
// (without the script, "Flytt eller slett" opens a page with the same forms).
(function () {
  function element(tag, attributes, text) {
    var el = document.createElement(tag);
    Object.keys(attributes).forEach(function (name) { el.setAttribute(name, attributes[name]); });
    if (text) el.textContent = text;
    return el;
  }

  function actionForm(action, next) {
    var form = element("form", { method: "post", action: action });
    form.appendChild(element("input", { type: "hidden", name: "neste", value: next }));
    return form;
  }

  function menuFor(link) {
    var id = link.closest("[data-followup-id]").getAttribute("data-followup-id");
    var next = link.getAttribute("data-next");
    var box = element("div", { class: "followup-menu", "data-followup-box": "" });
    var move = actionForm("/oppfolging/" + id + "/flytt", next);
    move.appendChild(element("label", { for: "move-" + id }, "Ny dato"));
    move.appendChild(element("input", { type: "date", id: "move-" + id, name: "event_date",
      value: link.getAttribute("data-date"), required: "" }));
    move.appendChild(document.createTextNode(" "));
    move.appendChild(element("button", { type: "submit", class: "small" }, "Flytt"));
    var remove = actionForm("/oppfolging/" + id + "/slett", next);
    remove.appendChild(element("button", { type: "submit", class: "danger small" }, "Slett"));
    // Deleting cannot be undone, so it asks first (without the script a page asks).
    remove.addEventListener("submit", function (e) {
      if (!window.confirm("Slette oppfølgingen? Den kan ikke hentes tilbake.")) e.preventDefault();
    });
    box.appendChild(move);
    box.appendChild(remove);
    return box;
  }

  document.addEventListener("click", function (e) {
    var link = e.target.closest ? e.target.closest("[data-followup-menu]") : null;
    if (!link) return;
    e.preventDefault();
    var open = link.parentNode.querySelector("[data-followup-box]");
    if (open) {
      open.remove();
      link.setAttribute("aria-expanded", "false");
      return;
    }
    var box = menuFor(link);
    link.after(box);
    link.setAttribute("aria-expanded", "true");
    box.querySelector("input[type=date]").focus();
  });

  document.addEventListener("keydown", function (e) {
    var box = e.key === "Escape" && e.target.closest ? e.target.closest("[data-followup-box]") : null;
    if (!box) return;
    var link = box.parentNode.querySelector("[data-followup-menu]");
    box.remove();
    if (link) { link.setAttribute("aria-expanded", "false"); link.focus(); }
  });
})();

// ---- The desktop window ----
// The desktop window takes Alt+Left/Right for back and forward, except while the focused element
// takes them itself (an element marked data-alt-arrows, such as a board card): the page tells
// the window as the focus moves. In a browser there is no window to tell.
(function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = (handlers && handlers.varnikWindow) || (window.chrome && window.chrome.webview);
  if (!channel) return;
  var claimed = false;
  function claims(node) {
    if (!node || !node.closest) return false;
    var tag = node.tagName;
    if (tag === "INPUT" || tag === "SELECT" || tag === "TEXTAREA") return false;
    return !!node.closest("[data-alt-arrows]");
  }
  function tell(node) {
    var now = claims(node);
    if (now === claimed) return;
    claimed = now;
    channel.postMessage(now ? "alt-arrows:1" : "alt-arrows:0");
  }
  document.addEventListener("focusin", function (e) { tell(e.target); });
  document.addEventListener("focusout", function (e) { tell(e.relatedTarget); });
})();

// ---- Tabs out of view ----
// When the tabs need more room than the board has, buttons above it scroll the row sideways and
// say how many tabs are out of view (the row's own scrollbar and the arrow keys do the same).
(function () {
  var board = document.querySelector("[data-board]");
  var bar = document.querySelector("[data-board-scroll]");
  if (!board || !bar) return;
  var hint = bar.querySelector("[data-scroll-hint]");
  var buttons = Array.prototype.slice.call(bar.querySelectorAll("[data-scroll-by]"));

  function outOfView() {
    var seen = board.getBoundingClientRect();
    return Array.prototype.filter.call(board.querySelectorAll("[data-tab-id]"), function (c) {
      var box = c.getBoundingClientRect();
      return box.left < seen.left - 1 || box.right > seen.right + 1;
    }).length;
  }

  function update() {
    var overflow = board.scrollWidth > board.clientWidth + 1;
    bar.hidden = !overflow;
    if (!overflow) return;
    var atStart = board.scrollLeft <= 1;
    var atEnd = board.scrollLeft + board.clientWidth >= board.scrollWidth - 1;
    buttons[0].setAttribute("aria-disabled", String(atStart));
    buttons[1].setAttribute("aria-disabled", String(atEnd));
    var out = outOfView();
    hint.textContent = out ? out + (out === 1 ? " fane er" : " faner er") + " utenfor synet" : "";
  }

  buttons.forEach(function (button) {
    button.addEventListener("click", function () {
      var step = Math.max(board.clientWidth - 80, 120) * Number(button.getAttribute("data-scroll-by"));
      board.scrollBy({ left: step, behavior: "smooth" });
    });
  });
  board.addEventListener("scroll", update, { passive: true });
  // A smooth scroll may send its last scroll event before it settles on a busy machine; the
  // end of the scroll says where it came to rest.
  board.addEventListener("scrollend", update);
  window.addEventListener("resize", update);
  update();
})();

// ---- Board ----
// Dragging a card onto another tab posts the same form field to the same address as the card's
// own "Flytt" form, so the server does the filing and the board is shown again with its message.
// A focused card moves to the next or previous tab with Alt+Right / Alt+Left (or "]" / "["),
// in place, and the message is read out. The filter narrows every tab at once.
(function () {
  var board = document.querySelector("[data-board]");
  if (!board) return;
  var dragged = null;

  function columnOf(node) {
    return node && node.closest ? node.closest("[data-tab-id]") : null;
  }

  function columns() { return Array.prototype.slice.call(board.querySelectorAll("[data-tab-id]")); }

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

  // A message in the page's flash area, which screen readers read out as it changes.
  function say(text, category) {
    var area = document.querySelector(".flashes");
    if (!area) return;
    var p = document.createElement("p");
    p.className = "flash flash-" + category;
    p.textContent = text;
    area.replaceChildren(p);
  }

  // ---- Counts and the filter ----
  // With the script the filter works as the user types: the button and the page load are
  // not needed, and the keys that move a card work.
  var filter = document.getElementById("board-filter");
  document.querySelectorAll("[data-filter-button]").forEach(function (b) { b.hidden = true; });
  document.querySelectorAll("[data-keys-hint]").forEach(function (h) { h.hidden = false; });

  function normal(text) { return (text || "").toLowerCase().replace(/\s+/g, " ").trim(); }

  // The server's rule for the filter (customers::filter_matches): the query in the phone number,
  // blanks and a leading +47 or 0047 left out on either side; or the query in the name, place or
  // phone; or each word of the query, in any order, at the start of a word of those.
  function compact(text) { return (text || "").toLowerCase().replace(/[\s\u00a0\u2009\u202f]/g, ""); }
  function local(number) {
    var code = ["+47", "0047"].find(function (c) {
      return number.length > c.length && number.indexOf(c) === 0;
    });
    return code ? number.slice(code.length) : number;
  }

  function cardMatches(card, query) {
    if (!query) return true;
    var part = function (sel) { var el = card.querySelector(sel); return el ? el.textContent : ""; };
    var phone = part("[data-phone]");
    var number = compact(phone), wanted = compact(query);
    if (number.indexOf(wanted) !== -1) return true;
    if (local(wanted) !== wanted && local(number).indexOf(local(wanted)) !== -1) return true;
    var shown = normal(part(".board-card-name") + " " + part("[data-place]") + " " + phone);
    if (shown.indexOf(query) !== -1) return true;
    var words = shown.split(" ");
    return query.split(" ").every(function (word) {
      return words.some(function (w) { return w.indexOf(word) === 0; });
    });
  }

  function recount() {
    var query = filter ? normal(filter.value) : "";
    columns().forEach(function (column) {
      var cards = column.querySelectorAll("[data-card]");
      var shown = 0;
      cards.forEach(function (card) {
        card.hidden = !cardMatches(card, query);
        if (!card.hidden) shown++;
      });
      column.querySelector("[data-count]").textContent =
        query ? shown + " av " + cards.length : String(cards.length);
      column.querySelector("[data-empty]").hidden = cards.length > 0;
    });
  }
  if (filter) filter.addEventListener("input", recount);

  // ---- Deleting a tab that holds customers asks first ----
  board.querySelectorAll("form[data-confirm-post]").forEach(function (form) {
    form.addEventListener("submit", function (e) {
      e.preventDefault();
      if (window.confirm(form.getAttribute("data-confirm-post"))) post(form.action, {});
    });
  });

  // ---- Moving a card with the keyboard ----
  // Names in the board's own order (plain code-unit order, as the server sorts them).
  function placeInColumn(card, column) {
    var list = column.querySelector("[data-cards]");
    var name = card.querySelector(".board-card-name").textContent;
    var before = Array.prototype.find.call(list.children, function (other) {
      return other.querySelector(".board-card-name").textContent > name;
    });
    list.insertBefore(card, before || null);
  }

  var moving = false;
  function moveCard(card, step) {
    var all = columns();
    var from = columnOf(card);
    var to = all[all.indexOf(from) + step];
    if (moving) return;
    if (!to) {
      say(step > 0 ? "Kortet står alt i den siste fanen." : "Kortet står alt i den første fanen.",
        "success");
      return;
    }
    moving = true;
    var focused = document.activeElement;
    var body = new URLSearchParams({ tab_id: to.getAttribute("data-tab-id") });
    // The answer is the board the server shows after filing, with its message.
    fetch(card.getAttribute("data-assign-url"), { method: "POST", body: body, credentials: "same-origin" })
      .then(function (response) {
        if (!response.ok) throw new Error(String(response.status));
        return response.text();
      })
      .then(function (html) {
        var page = new DOMParser().parseFromString(html, "text/html");
        var error = page.querySelector(".flash-error");
        if (error) { say(error.textContent, "error"); return; }
        var done = page.querySelector(".flash-success");
        placeInColumn(card, to);
        var select = card.querySelector("select[name=tab_id]");
        if (select) select.value = to.getAttribute("data-tab-id");
        var days = card.querySelector("[data-days]");
        if (days) days.textContent = "Lagt hit i dag";
        recount();
        if (focused && card.contains(focused)) focused.focus();
        card.scrollIntoView({ block: "nearest", inline: "nearest" });
        say(done ? done.textContent : "Kortet er flyttet.", "success");
      })
      .catch(function () { say("Kortet ble ikke flyttet. Prøv igjen.", "error"); })
      .then(function () { moving = false; });
  }

  board.addEventListener("keydown", function (e) {
    var card = e.target.closest ? e.target.closest("[data-card]") : null;
    if (!card || e.defaultPrevented || e.ctrlKey || e.metaKey) return;
    var tag = e.target.tagName;
    if (tag === "INPUT" || tag === "SELECT" || tag === "TEXTAREA") return;
    var step = 0;
    if (e.altKey && e.key === "ArrowRight") step = 1;
    else if (e.altKey && e.key === "ArrowLeft") step = -1;
    else if (!e.altKey && e.key === "]") step = 1;
    else if (!e.altKey && e.key === "[") step = -1;
    if (!step) return;
    e.preventDefault();
    moveCard(card, step);
  });

  // ---- The "Flytt" menu ----
  // The board holds one menu, opened under the card whose "Flytt" is clicked (without the
  // script the link opens the customer's own move page).
  var menuTemplate = document.getElementById("board-move-menu");

  function closeMenus() {
    board.querySelectorAll("[data-move-menu]").forEach(function (menu) {
      var link = menu.parentNode.querySelector("[data-move-link]");
      if (link) link.setAttribute("aria-expanded", "false");
      menu.remove();
    });
  }

  function openMenu(card, link) {
    var menu = menuTemplate.content.firstElementChild.cloneNode(true);
    var id = "move-" + card.getAttribute("data-card-id");
    var select = menu.querySelector("select");
    var label = menu.querySelector("[data-move-label]");
    select.id = id;
    label.setAttribute("for", id);
    label.textContent = "Flytt " + card.querySelector(".board-card-name").textContent + " til";
    select.value = columnOf(card).getAttribute("data-tab-id");
    var assign = card.getAttribute("data-assign-url");
    menu.querySelector("[data-move-form]").action = assign;
    menu.querySelector("[data-unfile-form]").action = assign.replace(/assign-tab$/, "unfile");
    card.appendChild(menu);
    link.setAttribute("aria-expanded", "true");
    select.focus();
  }

  board.addEventListener("click", function (e) {
    var link = e.target.closest ? e.target.closest("[data-move-link]") : null;
    if (!link || !menuTemplate) return;
    e.preventDefault();
    var card = link.closest("[data-card]");
    var wasOpen = !!card.querySelector("[data-move-menu]");
    closeMenus();
    if (!wasOpen) openMenu(card, link);
  });

  board.addEventListener("keydown", function (e) {
    if (e.key !== "Escape" || !e.target.closest || !e.target.closest("[data-move-menu]")) return;
    var link = e.target.closest("[data-card]").querySelector("[data-move-link]");
    closeMenus();
    if (link) link.focus();
  });

  // ---- Dragging ----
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

// Products: the size field suggests the sizes of the model chosen in the model field.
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
})();

// ---- Quotes: the line editor and the print button ----
// The editor adds and removes line rows, fills a row from the chosen catalogue product and
// shows each line's sum and the total as the seller types. The rows stay plain form fields:
// without this script the server-rendered rows post the same way.
(function () {
  // Money and quantities as Norwegian offices type them, read as the server reads them: blanks
  // or no-break spaces between groups of three digits, a comma or a point for decimals, no
  // exponent, at most a thousand million either way.
  var NUMBER = /^\s*([+-]?)(\d{1,3}(?:[ \u00A0\u202F]\d{3})+|\d*)(?:[.,](\d*))?\s*$/;
  var MAX_AMOUNT = 1e9;

  // The number as the server reads it: empty gives the default, anything unreadable NaN.
  function readNumber(text, ifEmpty) {
    if (text === "") return ifEmpty;
    var parts = NUMBER.exec(text);
    if (!parts || (parts[2] === "" && !parts[3])) return NaN;
    var value = parseFloat(parts[1] + (parts[2].replace(/\D/g, "") || "0") + "." + (parts[3] || "0"));
    return Math.abs(value) > MAX_AMOUNT ? NaN : value;
  }

  // "1 234 567,89", as the pages show money.
  function nok(value) {
    var fixed = Math.abs(value).toFixed(2).split(".");
    var whole = fixed[0].replace(/\B(?=(\d{3})+(?!\d))/g, " ");
    return (value < 0 ? "-" : "") + whole + "," + fixed[1];
  }

  document.querySelectorAll("[data-print]").forEach(function (button) {
    button.hidden = false;
    button.addEventListener("click", function () { window.print(); });
  });

  var form = document.querySelector("form[data-quote-editor]");
  if (!form) return;
  var body = form.querySelector("[data-quote-lines]");
  var totalOutput = form.querySelector("[data-quote-total]");
  form.querySelectorAll("[data-editor-only]").forEach(function (el) { el.hidden = false; });
  // The script fills a row as its product is chosen: the server's round trip is not needed (and
  // taken out, so that Enter in a field saves the form as before).
  form.querySelectorAll("[data-without-script]").forEach(function (el) { el.remove(); });

  function rows() { return Array.prototype.slice.call(body.querySelectorAll("[data-quote-line]")); }
  function field(row, name) { return row.querySelector("[data-line-" + name + "]"); }

  function recalc() {
    var total = 0;
    var readable = true;
    rows().forEach(function (row) {
      var cell = field(row, "total");
      var included = field(row, "description").value.trim() !== "";
      var qty = readNumber(field(row, "quantity").value, 1);
      var price = readNumber(field(row, "price").value, 0);
      cell.parentNode.classList.toggle("is-left-out", !included);
      if (!included) { cell.textContent = ""; return; }
      if (isNaN(qty) || isNaN(price)) { cell.textContent = "?"; readable = false; return; }
      cell.textContent = nok(qty * price);
      total += qty * price;
    });
    totalOutput.textContent = readable ? nok(total) : "?";
    // The quote's currency is that of its first product.
    var currency = "NOK";
    rows().some(function (row) {
      var option = field(row, "product").selectedOptions[0];
      if (!option || !option.value || field(row, "description").value.trim() === "") return false;
      currency = option.getAttribute("data-currency") || "NOK";
      return true;
    });
    form.querySelector("[data-quote-currency]").textContent = currency;
  }

  // "Gyldig til" follows the quote date, 30 days on, until the seller changes it by hand.
  var quoteDate = form.querySelector("[data-quote-date]");
  var validUntil = form.querySelector("[data-valid-until]");
  var validAuto = form.querySelector("[data-valid-until-auto]");
  quoteDate.addEventListener("change", function () {
    var parts = /^(\d{4})-(\d{2})-(\d{2})$/.exec(quoteDate.value);
    if (!parts || validUntil.value !== validAuto.value) return;
    var d = new Date(Date.UTC(+parts[1], +parts[2] - 1, +parts[3] + 30));
    var next = d.toISOString().slice(0, 10);
    validUntil.value = next;
    validAuto.value = next;
  });

  // Ids and label texts follow the row's position, so every label stays bound to its input.
  function renumber() {
    rows().forEach(function (row, index) {
      var n = index + 1;
      row.querySelectorAll("label[for]").forEach(function (label) {
        var input = row.querySelector("#" + CSS.escape(label.htmlFor));
        var id = label.htmlFor.replace(/^line-\d+-/, "line-" + n + "-");
        label.htmlFor = id;
        label.textContent = label.getAttribute("data-line-label") + " " + n;
        if (input) input.id = id;
      });
    });
  }

  function clearRow(row) {
    field(row, "product").value = "";
    ["description", "quantity", "price"].forEach(function (name) { field(row, name).value = ""; });
    delete row.dataset.filledName;
    delete row.dataset.filledPrice;
  }

  // A product fills the description and the price unless the seller has written their own.
  function fillFromProduct(row) {
    var option = field(row, "product").selectedOptions[0];
    if (!option || !option.value) return;
    var description = field(row, "description");
    var price = field(row, "price");
    var quantity = field(row, "quantity");
    var name = option.getAttribute("data-name");
    var unitPrice = option.getAttribute("data-price");
    if (description.value.trim() === "" || description.value === row.dataset.filledName)
      description.value = name;
    if (price.value.trim() === "" || price.value === row.dataset.filledPrice) price.value = unitPrice;
    if (quantity.value.trim() === "") quantity.value = "1";
    row.dataset.filledName = name;
    row.dataset.filledPrice = unitPrice;
  }

  rows().forEach(function (row) {
    var option = field(row, "product").selectedOptions[0];
    if (option && option.value) {
      row.dataset.filledName = option.getAttribute("data-name");
      row.dataset.filledPrice = option.getAttribute("data-price");
    }
  });

  form.querySelector("[data-add-line]").addEventListener("click", function () {
    var all = rows();
    var row = all[all.length - 1].cloneNode(true);
    clearRow(row);
    body.appendChild(row);
    renumber();
    recalc();
    field(row, "product").focus();
  });

  body.addEventListener("click", function (e) {
    var button = e.target.closest("[data-remove-line]");
    if (!button) return;
    var row = button.closest("[data-quote-line]");
    if (rows().length > 1) {
      var next = row.nextElementSibling || row.previousElementSibling;
      row.remove();
      renumber();
      field(next, "description").focus();
    } else {
      clearRow(row);
    }
    recalc();
  });

  body.addEventListener("change", function (e) {
    if (e.target.matches("[data-line-product]")) fillFromProduct(e.target.closest("[data-quote-line]"));
    recalc();
  });
  body.addEventListener("input", recalc);
  recalc();
})();



// ---- The customer picker: the matches follow the typing ----
// Without the script the search button posts the form back and the page lists the matches; here
// they come from /customers/finn as the user types, and a choice sets the form's customer field.
(function () {
  document.querySelectorAll("[data-customer-picker]").forEach(function (picker) {
    var field = picker.getAttribute("data-field");
    var query = picker.querySelector("[data-picker-query]");
    var results = picker.querySelector("[data-picker-results]");
    var status = picker.querySelector("[data-picker-status]");
    var value = picker.querySelector("[data-picker-value]");
    if (!value) {
      value = document.createElement("input");
      value.type = "hidden";
      value.name = field;
      value.setAttribute("data-picker-value", "");
      picker.insertBefore(value, picker.firstChild.nextSibling);
    }
    var button = picker.querySelector("[data-picker-button]");
    if (button) button.remove();

    function choose(input) {
      value.value = input.value;
      var chosen = picker.querySelector("[data-picker-chosen]");
      if (chosen) chosen.hidden = true;
    }
    // Choices the server listed post through the one field too.
    results.querySelectorAll("input[type=radio]").forEach(function (input) {
      if (input.checked) choose(input);
      input.name = field + "-treff";
      input.addEventListener("change", function () { choose(input); });
    });

    function show(matches, text) {
      results.textContent = "";
      status.textContent = matches.length ? matches.length + " treff." :
        "Ingen kunder passer til «" + text + "».";
      if (!matches.length) return;
      var group = document.createElement("div");
      group.className = "customer-picker-matches";
      group.setAttribute("role", "group");
      group.setAttribute("aria-label", "Treff");
      // Place and phone beside the name tell two customers of the same name apart.
      function addChoice(id, text, details) {
        var label = document.createElement("label");
        label.className = "choice";
        var input = document.createElement("input");
        input.type = "radio";
        input.name = field + "-treff";
        input.value = id;
        input.addEventListener("change", function () { choose(input); });
        var name = document.createElement("span");
        name.textContent = text;
        details.forEach(function (detail) {
          if (!detail) return;
          var more = document.createElement("span");
          more.className = "muted";
          more.textContent = " " + detail;
          name.appendChild(more);
        });
        label.appendChild(input);
        label.appendChild(document.createTextNode(" "));
        label.appendChild(name);
        group.appendChild(label);
      }
      if (picker.hasAttribute("data-picker-optional")) addChoice("", "Ingen kunde", []);
      matches.forEach(function (m) { addChoice(String(m.id), m.name, [m.place, m.phone]); });
      results.appendChild(group);
    }

    var timer = null;
    var latest = 0;
    function search() {
      var text = query.value.trim();
      var ask = ++latest;
      if (text === "") { results.textContent = ""; status.textContent = ""; return; }
      fetch("/customers/finn?q=" + encodeURIComponent(text), { credentials: "same-origin" })
        .then(function (r) { return r.ok ? r.json() : []; })
        .then(function (matches) { if (ask === latest) show(matches, text); })
        .catch(function () {});
    }
    query.addEventListener("input", function () {
      clearTimeout(timer);
      timer = setTimeout(search, 200);
    });
    query.addEventListener("keydown", function (e) {
      if (e.key !== "Enter") return;
      e.preventDefault();
      clearTimeout(timer);
      search();
    });
  });
})();

// ---- Text settings: the answer options' preview follows the typing ----
// One option per line, as the server splits them: lines trimmed, empty lines dropped.
(function () {
  document.querySelectorAll("[data-options-source]").forEach(function (area) {
    var preview = document.getElementById(area.getAttribute("data-options-source"));
    if (!preview) return;
    var badges = preview.querySelector("[data-options-badges]");
    var empty = preview.parentNode.querySelector("[data-options-empty]");
    area.addEventListener("input", function () {
      var options = area.value.split("\n").map(function (line) { return line.trim(); })
        .filter(function (line) { return line !== ""; });
      badges.textContent = "";
      options.forEach(function (option) {
        var badge = document.createElement("span");
        badge.className = "badge";
        badge.textContent = option;
        badges.appendChild(badge);
        badges.appendChild(document.createTextNode(" "));
      });
      preview.hidden = options.length === 0;
      if (empty) empty.hidden = options.length !== 0;
    });
  });
})();

// ---- Unsaved changes ----
// A form the user has changed and not sent asks before the page is left or the window closed:
// every form that posts, and any other form marked data-warn-unsaved (data-warn-unsaved="off"
// leaves a form out). The question is the browser's own; the desktop window asks in its words.
// A form marked data-warn-unsaved is compared with what it held when the page came, so typing a
// change back undoes it, and its note ([data-unsaved-note]) shows while it holds changes.
(function () {
  var changed = [];
  var loaded = new Map(); // marked form → what it held when the page came

  function watched(form) {
    var mark = form.getAttribute("data-warn-unsaved");
    if (mark === "off") return false;
    return mark !== null || (form.getAttribute("method") || "").toLowerCase() === "post";
  }

  function snapshot(form) { return new URLSearchParams(new FormData(form)).toString(); }

  function showNote(form, shown) {
    var note = form.querySelector("[data-unsaved-note]");
    if (note) note.hidden = !shown;
  }

  function forget(form) {
    var at = changed.indexOf(form);
    if (at >= 0) changed.splice(at, 1);
    showNote(form, false);
  }

  function noteChange(e) {
    var form = e.target && e.target.form;
    if (!form || !watched(form)) return;
    if (loaded.has(form) && snapshot(form) === loaded.get(form)) return forget(form);
    if (changed.indexOf(form) < 0) changed.push(form);
    showNote(form, true);
  }

  document.querySelectorAll("form[data-warn-unsaved]").forEach(function (form) {
    if (watched(form)) loaded.set(form, snapshot(form));
  });
  document.addEventListener("input", noteChange);
  document.addEventListener("change", noteChange);
  // Sending a form keeps its changes, so leaving for the answer asks nothing about that form.
  // Listened to after the form's own handlers, so a send the user called off (data-confirm)
  // keeps it counted.
  document.addEventListener("submit", function (e) {
    if (!e.defaultPrevented) forget(e.target);
  });
  document.addEventListener("reset", function (e) { forget(e.target); });

  window.varnikHasUnsavedChanges = function () {
    changed = changed.filter(function (form) { return form.isConnected; });
    return changed.length > 0;
  };
  window.addEventListener("beforeunload", function (e) {
    if (!window.varnikHasUnsavedChanges()) return;
    e.preventDefault();
    e.returnValue = "";
  });
})();
