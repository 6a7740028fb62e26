// deploy/kubernetes/*.yaml against the Kubernetes API's schemas, with the npm packages
// kubernetes-models (its JSON schemas, checked by ajv) and yaml, from the node_modules
// directory named by RIZUZOV_K8S_MODULES. Skipped (status 77) with the reason where they are
// missing: they come from the npm registry, which a build machine may not reach.
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const modules = process.env.RIZUZOV_K8S_MODULES || "";
const models = join(modules, "kubernetes-models");
if (!modules || !existsSync(join(models, "package.json")) || !existsSync(join(modules, "yaml", "package.json"))) {
  console.log(`skipped: no kubernetes-models and yaml in RIZUZOV_K8S_MODULES (${modules || "unset"}); ` +
              "npm install --prefix DIR kubernetes-models yaml, then set it to DIR/node_modules");
  process.exit(77);
}
const load = (path) => import(pathToFileURL(path).href);
const YAML = await load(join(modules, "yaml", "dist", "index.js"));

const directory = join(process.env.RIZUZOV_SOURCE_DIR, "deploy", "kubernetes");
let checked = 0;
const failures = [];
const kinds = new Map();
for (const file of readdirSync(directory).filter((name) => name.endsWith(".yaml")).sort()) {
  for (const document of YAML.parseAllDocuments(readFileSync(join(directory, file), "utf8"))) {
    if (document.errors.length > 0) {
      failures.push(`${file}: ${document.errors[0].message}`);
      continue;
    }
    const object = document.toJS();
    if (object === null) continue;
    const [group, version] = object.apiVersion.includes("/") ? object.apiVersion.split("/") : ["", object.apiVersion];
    const module = join(models, group === "" ? version : join(group, version), `${object.kind}.js`);
    checked += 1;
    kinds.set(object.kind, object);
    if (!existsSync(module)) {
      failures.push(`${file}: no schema for ${object.apiVersion} ${object.kind}`);
      continue;
    }
    const Model = (await load(module))[object.kind];
    try {
      new Model(object).validate();
    } catch (error) {
      failures.push(`${file}: ${object.kind} ${object.metadata?.name}: ${error.message}`);
    }
  }
}
// What the schema cannot say: the pieces that make it the deployment docs/operators.md describes.
const pod = kinds.get("Deployment")?.spec?.template?.spec;
const container = pod?.containers?.[0];
const expectations = [
  ["a Deployment, a Service, a HorizontalPodAutoscaler and a PodDisruptionBudget",
   ["Deployment", "Service", "HorizontalPodAutoscaler", "PodDisruptionBudget"].every((kind) => kinds.has(kind))],
  ["readiness on /readyz and liveness on /livez",
   container?.readinessProbe?.httpGet?.path === "/readyz" && container?.livenessProbe?.httpGet?.path === "/livez"],
  ["a shutdown delay, and a grace period past it and the drain time (10 s)",
   (() => {
     const delay = Number(container?.args?.find((a) => a.startsWith("--shutdown-delay="))?.split("=")[1] ?? NaN);
     return delay > 0 && pod?.terminationGracePeriodSeconds > delay + 10;
   })()],
  ["the scrape annotations", kinds.get("Deployment")?.spec?.template?.metadata?.annotations?.["prometheus.io/scrape"] === "true"],
  ["non-root, read-only", pod?.securityContext?.runAsNonRoot === true &&
   container?.securityContext?.readOnlyRootFilesystem === true],
  ["the point from a Secret, readable by the image's user through fsGroup",
   pod?.volumes?.some((v) => v.secret && (v.secret.defaultMode & 0o040) !== 0) && pod?.securityContext?.fsGroup === 65532],
  ["the point file the args name is the Secret's",
   container?.args?.includes("--point=/run/secrets/verification_point.hex")],
  ["requests for the autoscaler's CPU target", Boolean(container?.resources?.requests?.cpu)],
];
for (const [what, holds] of expectations) {
  checked += 1;
  if (!holds) failures.push(`the manifest lacks ${what}`);
}
for (const failure of failures) console.log(`FAILED: ${failure}`);
console.log(`${checked - failures.length} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
