"use strict";
(function () {
  var sentences = JSON.parse(document.getElementById("sentences").textContent);
  var demoSentence = JSON.parse(document.getElementById("demo").textContent);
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
    if (demo) {
      result.replaceChildren(element("p", "demo", demoSentence), box);
    } else {
      result.replaceChildren(box);
    }
    heading.focus();
  }

  async function check(file) {
    if (!file) return;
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

  form.addEventListener("submit", function (event) {
    event.preventDefault();
    check(input.files[0]);
  });
  input.addEventListener("change", function () { check(input.files[0]); });
  form.addEventListener("dragover", function (event) {
    event.preventDefault();
    form.classList.add("over");
  });
  form.addEventListener("dragleave", function () { form.classList.remove("over"); });
  form.addEventListener("drop", function (event) {
    event.preventDefault();
    form.classList.remove("over");
    check(event.dataTransfer.files[0]);
  });
})();
