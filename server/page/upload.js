"use strict";
(function () {
  var sentences = JSON.parse(document.getElementById("sentences").textContent);
  var demoSentence = JSON.parse(document.getElementById("demo").textContent);
  // [[name, heading], ...]: the columns of rizuzov-explain's CSV, in its order.
  var columns = JSON.parse(document.getElementById("columns").textContent);
  var main = document.querySelector("main");
  var form = document.getElementById("upload");
  var input = document.getElementById("igcfile");
  var result = document.getElementById("result");

  // Every text from the file, its name or the answer goes in through textContent only.
  function element(tag, className, text) {
    var e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  // `facts`: [term, value] pairs; `report`: the text report on the file, shown as it is;
  // `demo`: the verdict was given with the public demo point, said above it.
  function show(kind, title, fileName, sentence, line, lineText, facts, report, demo) {
    var box = element("section", "verdict " + kind);
    var heading = element("h2", null, title);
    heading.tabIndex = -1;
    box.append(heading, element("p", "file", fileName), element("p", null, sentence));
    if (line) {
      box.append(element("p", null, "Line " + line + ":"));
      if (lineText !== undefined) box.append(element("pre", null, lineText));
    }
    if (facts.length) {
      var list = element("dl");
      facts.forEach(function (fact) { list.append(element("dt", null, fact[0]), element("dd", null, fact[1])); });
      box.append(list);
    }
    if (report) box.append(element("pre", "report", report));
    main.classList.remove("wide");
    if (demo) {
      result.replaceChildren(element("p", "demo", demoSentence), box);
    } else {
      result.replaceChildren(box);
    }
    heading.focus();
  }

  async function check(file) {
    if (!file) return;
    ++generation;  // a batch still running stops taking files
    result.replaceChildren(element("p", null, "Checking " + file.name + "\u2026"));
    var body = new FormData();
    body.append("igcfile", file, file.name);
    var r;
    try {
      var response = await fetch("/api/v1/explain", { method: "POST", body: body });
      r = await response.json();
    } catch (error) {
      show("error", "Not checked", file.name, "The service could not be reached or gave no answer.", 0, undefined, []);
      return;
    }
    if (!("reason" in r)) {
      show("error", "Not checked", file.name, r.msg, 0, undefined, []);
      return;
    }
    var kind = r.status === 1 ? "passed" : r.status === 2 ? "failed" : "error";
    var title = { passed: "Passed", failed: "Failed", error: "Not checked" }[kind];
    var sentence = sentences[r.reason] || r.result;
    if (r.reason === "wrong_manufacturer" && r.manufacturer) {
      sentence += " The A record names " + r.manufacturer.code + ".";
    }
    // The line the explanation names, as the service read it from the upload.
    var line = r.line;
    var lineText = r.line_text;
    var facts = [["Result line", r.result]];
    var verdict = r.status === 1 || r.status === 2;
    var demo = verdict && r.verification_point !== null && r.verification_point.demo === true;
    show(kind, title, file.name, sentence, line, lineText, facts, r.report, demo);
  }


  // Several files: each goes to the explaining endpoint on its own, a few at a time, and its
  // row is filled as its answer comes; the rows stay in the order the files were given.
  var inFlight = 4;
  // A file told 503, or whose connection was lost, is sent again this many times.
  var busyRetries = 3;
  var generation = 0;
  var encoder = new TextEncoder();

  function pause(ms) { return new Promise(function (done) { setTimeout(done, ms); }); }

  // One try: {busy: the pause in ms before trying again, 0 for an answer to keep; answer: its
  // JSON, or null}. A 503 names its pause; a connection lost (a busy server closes those
  // over a client's cap) is tried again after a second.
  async function explain(file) {
    var body = new FormData();
    body.append("igcfile", file, file.name);
    var response;
    try {
      response = await fetch("/api/v1/explain", { method: "POST", body: body });
    } catch (error) {
      return { busy: 1000, answer: null };
    }
    var busy = 0;
    if (response.status === 503) {
      var seconds = parseInt(response.headers.get("Retry-After"), 10);
      busy = 1000 * Math.min(seconds > 0 ? seconds : 5, 30);
    }
    try {
      return { busy: busy, answer: await response.json() };
    } catch (error) {
      return { busy: busy, answer: null };
    }
  }

  function text(value) { return value === null || value === undefined ? "" : String(value); }

  // A row's cells by column name, its verdict group, and what the comparisons use.
  function fill(row, r) {
    var values = {};
    columns.forEach(function (column) { values[column[0]] = ""; });
    values.file = row.name;
    row.sha = "";
    row.flight = "";
    row.demo = false;
    if (r === null) {
      values.explanation = "The service could not be reached or gave no answer.";
      row.group = "error";
    } else if (!("reason" in r)) {
      // Refused before the validator ran: its status word and message.
      values.result = text(r.status);
      values.explanation = text(r.msg);
      row.group = "error";
    } else {
      columns.forEach(function (column) {
        var name = column[0];
        if (name !== "file" && name !== "duplicate_of" && name !== "same_flight_as") values[name] = text(r[name]);
      });
      var other = r.reason === "wrong_manufacturer" && r.manufacturer !== null && r.manufacturer.line === 1 &&
                  r.looks_like_igc === true;
      row.group = other ? "other" : r.status === 1 ? "passed" : r.status === 2 ? "failed" : "error";
      row.sha = values.sha256;
      if (row.sha && values.maker && values.first_fix) {
        row.flight = JSON.stringify([values.maker, values.serial, values.date, values.first_fix]);
      }
      row.demo = (r.status === 1 || r.status === 2) && r.verification_point !== null && r.verification_point.demo === true;
    }
    row.values = values;
  }

  // duplicate_of and same_flight_as as rizuzov-explain gives them: the first earlier row of
  // the same bytes; the first earlier row of the same flight (maker, serial, date, first fix)
  // in other bytes. Rows still waiting, and files not read, take no part.
  function compare(rows) {
    var byBytes = new Map();
    var byFlight = new Map();
    rows.forEach(function (row) {
      if (!row.values) return;
      row.values.duplicate_of = "";
      row.values.same_flight_as = "";
      if (!row.sha) return;
      var named = byBytes.get(row.sha);
      var added = named === undefined;
      if (added) {
        byBytes.set(row.sha, row.name);
        named = row.name;
      } else {
        row.values.duplicate_of = named;
      }
      if (!row.flight) return;
      var entry = byFlight.get(row.flight);
      if (!entry) {
        byFlight.set(row.flight, { bytes: row.sha, first: named, second: null });
      } else if (entry.bytes !== row.sha) {
        row.values.same_flight_as = entry.first;
        if (entry.second === null && added) entry.second = named;
      } else if (entry.second !== null) {
        row.values.same_flight_as = entry.second;
      }
    });
  }

  // One CSV cell as rizuzov-explain writes it: a text a spreadsheet would run as a formula
  // gets a leading ', a comma, quote or line end puts it in quotes.
  function csvCell(value) {
    var cell = /^[=+\-@\t\r]/.test(value) ? "'" + value : value;
    return /[,"\r\n]/.test(value) ? '"' + cell.replace(/"/g, '""') + '"' : cell;
  }

  function csvOf(rows) {
    var lines = [columns.map(function (column) { return column[0]; }).join(",")];
    rows.forEach(function (row) {
      lines.push(columns.map(function (column) { return csvCell(row.values[column[0]]); }).join(","));
    });
    return lines.join("\r\n") + "\r\n";
  }

  function download(rows) {
    var link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob([csvOf(rows)], { type: "text/csv;charset=utf-8" }));
    link.download = "rizuzov-report.csv";
    link.click();
    setTimeout(function () { URL.revokeObjectURL(link.href); }, 60000);
  }

  // `files`: [{file, name}] in the order to show them.
  async function checkMany(files) {
    var mine = ++generation;
    main.classList.add("wide");
    var box = element("section", "batch");
    var heading = element("h2", null, files.length === 1 ? "1 file" : files.length + " files");
    heading.tabIndex = -1;
    var counts = element("ul", "counts");
    var progress = element("p", "progress");
    progress.setAttribute("aria-live", "polite");
    var button = element("button", "download", "Download CSV");
    button.type = "button";
    button.disabled = true;
    var demoNote = element("p", "demo", demoSentence);
    demoNote.hidden = true;
    var head = element("tr");
    columns.forEach(function (column) {
      var th = element("th", null, column[1]);
      th.scope = "col";
      head.append(th);
    });
    var body = element("tbody");
    var rows = files.map(function (given) {
      var tr = element("tr", "waiting");
      var cells = columns.map(function (column) { return element("td"); });
      cells[0].textContent = given.name;
      tr.append.apply(tr, cells);
      body.append(tr);
      return { file: given.file, name: given.name, tr: tr, cells: cells, values: null };
    });
    var table = element("table");
    table.append(element("thead"), body);
    table.firstChild.append(head);
    var wrap = element("div", "table");
    wrap.append(table);
    var buttons = element("p");
    buttons.append(button);
    box.append(heading, counts, progress, buttons, wrap);
    result.replaceChildren(demoNote, box);
    heading.focus();
    button.addEventListener("click", function () { download(rows); });

    function update() {
      compare(rows);
      var tally = { passed: 0, failed: 0, error: 0, other: 0, duplicates: 0 };
      var done = 0;
      rows.forEach(function (row) {
        if (!row.values) return;
        ++done;
        ++tally[row.group];
        if (row.values.duplicate_of) ++tally.duplicates;
        if (row.demo) demoNote.hidden = false;
        var kind = row.group + (row.values.duplicate_of ? " duplicate" : "");
        if (row.tr.className !== kind) row.tr.className = kind;
        // Only what changed: an answer changes its own row and, at most, the copies' cells of later ones.
        columns.forEach(function (column, i) {
          var value = row.values[column[0]];
          if (row.cells[i].textContent === value) return;
          row.cells[i].textContent = value;
          if (column[0] === "sha256" || column[0] === "explanation") row.cells[i].title = value;
        });
      });
      var words = [["passed", "passed"], ["failed", "failed"], ["error", "not checked"], ["other", "other makers"],
                   ["duplicates", "duplicates"]];
      counts.replaceChildren.apply(counts, words.map(function (word) {
        var item = element("li", word[0]);
        item.append(element("b", null, tally[word[0]]), " " + word[1]);
        return item;
      }));
      progress.textContent = done < rows.length ? done + " of " + rows.length + " files checked\u2026"
                           : rows.length === 1 ? "The file was checked." : "All " + rows.length + " files checked.";
      button.disabled = done !== rows.length;
    }
    update();

    // A busy server (a 503: this client over its cap, or the server full; or a connection lost)
    // gets one request at a time from then on: the worker told so puts its file back first in line and stops,
    // unless it is the last one, which waits the pause and goes on.
    var queue = rows.slice();
    var active = 0;
    async function worker() {
      while (queue.length > 0 && mine === generation) {
        var row = queue.shift();
        var got = await explain(row.file);
        if (got.busy > 0 && (row.busyTries = (row.busyTries || 0) + 1) <= busyRetries) {
          queue.unshift(row);
          if (active > 1) break;
          await pause(got.busy);
          continue;
        }
        fill(row, got.answer);
        if (mine === generation) update();
      }
      --active;
    }
    var workers = [];
    for (var i = 0; i < Math.min(inFlight, rows.length); ++i) {
      ++active;
      workers.push(worker());
    }
    await Promise.all(workers);
  }

  // Byte order of the UTF-8 names, as rizuzov-explain walks a folder.
  function byteOrder(a, b) {
    var x = encoder.encode(a);
    var y = encoder.encode(b);
    for (var i = 0; i < x.length && i < y.length; ++i) {
      if (x[i] !== y[i]) return x[i] - y[i];
    }
    return x.length - y.length;
  }

  function entriesOf(directory) {
    var reader = directory.createReader();
    var all = [];
    return new Promise(function (done, failed) {
      (function more() {
        reader.readEntries(function (batch) {
          if (batch.length === 0) return done(all);
          all = all.concat(batch);
          more();
        }, failed);
      })();
    });
  }

  function fileOf(entry) { return new Promise(function (done, failed) { entry.file(done, failed); }); }

  // A dropped folder as rizuzov-explain walks one: the files whose names end in .igc in any
  // case, in the order of their paths, named by their paths.
  async function walk(entry, out, top) {
    var name = entry.fullPath.replace(/^\//, "");
    if (entry.isFile) {
      if (top || /\.igc$/i.test(entry.name)) out.push({ file: await fileOf(entry), name: name });
      return;
    }
    var children = await entriesOf(entry);
    children.sort(function (a, b) {
      return byteOrder(a.isDirectory ? a.name + "/" : a.name, b.isDirectory ? b.name + "/" : b.name);
    });
    for (var i = 0; i < children.length; ++i) await walk(children[i], out, false);
  }

  function choose(list) {
    if (list.length === 1) {
      check(list[0]);
    } else if (list.length > 1) {
      checkMany(Array.prototype.map.call(list, function (file) { return { file: file, name: file.name }; }));
    }
  }

  async function dropped(entries) {
    var files = [];
    try {
      for (var i = 0; i < entries.length; ++i) await walk(entries[i], files, true);
    } catch (error) {
      result.replaceChildren(element("p", null, "The folder could not be read."));
      return;
    }
    if (files.length === 0) {
      result.replaceChildren(element("p", null, "No IGC file in the folder (no name ending in .igc)."));
      return;
    }
    checkMany(files);
  }

  form.addEventListener("submit", function (event) {
    event.preventDefault();
    choose(input.files);
  });
  input.addEventListener("change", function () { choose(input.files); });
  form.addEventListener("dragover", function (event) {
    event.preventDefault();
    form.classList.add("over");
  });
  form.addEventListener("dragleave", function () { form.classList.remove("over"); });
  form.addEventListener("drop", function (event) {
    event.preventDefault();
    form.classList.remove("over");
    // The entries are there during the event only.
    var items = event.dataTransfer.items || [];
    var entries = [];
    for (var i = 0; i < items.length; ++i) {
      var entry = items[i].webkitGetAsEntry ? items[i].webkitGetAsEntry() : null;
      if (entry) entries.push(entry);
    }
    if (entries.some(function (entry) { return entry.isDirectory; })) {
      dropped(entries);
    } else {
      choose(event.dataTransfer.files);
    }
  });
})();
