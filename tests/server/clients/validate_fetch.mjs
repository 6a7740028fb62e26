// A caller written as Node and TypeScript workers write theirs: the built-in fetch and
// FormData, one call at a time, a 20 s time-out; PASSED -> valid, FAILED -> invalid, anything
// else -> unverified. Usage: node validate_fetch.mjs URL FILE...; one JSON answer a line.
import { readFile } from "node:fs/promises";
import { basename } from "node:path";

const [url, ...files] = process.argv.slice(2);
for (const path of files) {
  const form = new FormData();
  form.append("igcfile", new Blob([await readFile(path)]), basename(path));
  form.append("ref", basename(path));
  const response = await fetch(url, { method: "POST", body: form, signal: AbortSignal.timeout(20000) });
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  const answer = await response.json();
  const verdict = answer.result === "PASSED" ? "valid" : answer.result === "FAILED" ? "invalid" : "unverified";
  console.log(JSON.stringify({ file: basename(path), verdict, answer }));
}
