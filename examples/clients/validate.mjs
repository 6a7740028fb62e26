// Validates IGC files with rizuzov-server's POST /api/vali/json, without failing open.
//
// Only IGC_PASSED, with the SHA-256 the answer gives equal to that of the bytes sent, is
// valid; IGC_FAILED is invalid; every other status (ERR_*), a time-out, no answer or an
// answer that is no JSON object is "not checked": never valid, and never the pilot's fault.
// ERR_SERVICE and HTTP 503 are tried again after a growing pause.
//
// Usage: node validate.mjs URL FILE...   (Node 18 or later: fetch, FormData, Blob)
// Prints one line per file: "FILE: valid|invalid|not checked: why". Also TypeScript as it is.
import { createHash } from "node:crypto";
import { readFile } from "node:fs/promises";
import { basename } from "node:path";

const TIMEOUT = Number(process.env.VALIDATE_TIMEOUT || 30) * 1000; // per attempt
const ATTEMPTS = 4;
const PAUSE = Number(process.env.VALIDATE_PAUSE || 1) * 1000; // before the 2nd, doubled after

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// ["valid" | "invalid" | "not checked", why] for the bytes `flight` named `name`.
export async function validate(url, name, flight) {
  let pause = PAUSE;
  let status;
  for (let attempt = 1; attempt <= ATTEMPTS; attempt++) {
    const form = new FormData();
    form.append("igcfile", new Blob([flight]), name);
    form.append("ref", name);
    let response;
    let answer = null;
    // A timer of its own, not AbortSignal.timeout's: that one does not keep Node running, and
    // a connection closed under an upload can leave fetch waiting for nothing.
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), TIMEOUT);
    try {
      response = await fetch(url, { method: "POST", body: form, signal: controller.signal });
      if (response.status === 200) answer = await response.json().catch(() => null);
    } catch (error) { // refused, closed, timed out, cut off
      return ["not checked", `no answer: ${error.name}`];
    } finally {
      clearTimeout(timer);
    }
    if (answer === null || typeof answer !== "object" || Array.isArray(answer)) {
      if (response.status === 503 && attempt < ATTEMPTS) {
        await sleep(pause);
        pause *= 2;
        continue;
      }
      return ["not checked", `HTTP ${response.status}, no answer to read`];
    }
    status = answer.status;
    if (status === "ERR_SERVICE" && attempt < ATTEMPTS) {
      await sleep(pause);
      pause *= 2;
      continue;
    }
    if (status !== "IGC_PASSED" && status !== "IGC_FAILED") return ["not checked", `${status}: ${answer.msg}`];
    // The service must have checked these very bytes.
    if (answer.sha256 !== createHash("sha256").update(flight).digest("hex")) {
      return ["not checked", `${status} for other bytes (sha256 ${answer.sha256})`];
    }
    return [status === "IGC_PASSED" ? "valid" : "invalid", answer.msg];
  }
  return ["not checked", `still ${status} after ${ATTEMPTS} attempts`];
}

const [url, ...files] = process.argv.slice(2);
for (const path of files) {
  const [verdict, why] = await validate(url, basename(path), await readFile(path));
  console.log(`${path}: ${verdict}: ${why}`);
}
