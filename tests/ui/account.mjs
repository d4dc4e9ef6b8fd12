// Stand-ins for the account service in the page tests: a route stub that holds each request until
// the test answers it (so answers can arrive late or out of order), a way to start a page already
// signed in, and a probe that tells when the page has finished handling the answers it got.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { UI_DIR } from "./helpers.mjs";

// The configured service address; the stub catches everything below it, so no test request ever
// leaves the machine.
export const AUTH_BASE = readFileSync(join(UI_DIR, "config.js"), "utf8")
  .match(/AUTH_BASE:\s*"([^"]+)"/)[1]
  .replace(/\/+$/, "");

export const TEST_USER = Object.freeze({
  id: "u-1",
  nickname: "测试用户",
  avatarUrl: AUTH_BASE + "/avatar.png",
  status: "active",
});
export const TEST_TOKEN = "token-test-1";

const CORS = {
  "Access-Control-Allow-Origin": "*",
  "Access-Control-Expose-Headers": "X-QR-UUID, X-QR-Login-Code-Raw",
  "Access-Control-Allow-Methods": "GET, PUT, OPTIONS",
  "Access-Control-Allow-Headers": "Authorization, Content-Type",
};

// An n x n grey PNG; different sizes let a test tell which QR image the page shows.
export function png(n = 1) {
  const crcTable = Array.from({ length: 256 }, (_, k) => {
    let c = k;
    for (let i = 0; i < 8; i++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, body) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(body.length, 0);
    head.write(type, 4, "ascii");
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), body])), 0);
    return Buffer.concat([head, body, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(n, 0);
  ihdr.writeUInt32BE(n, 4);
  ihdr[8] = 8; // 8-bit grey
  const raw = Buffer.alloc(n * (n + 1), 0x80);
  for (let y = 0; y < n; y++) raw[y * (n + 1)] = 0; // filter byte of each row
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// Catches every request to AUTH_BASE. Requests of the four kinds ("qr", "status", "profile",
// "put") wait until the test answers them; anything else gets a 404 at once.
export class AccountStub {
  constructor() {
    this.seen = []; // every request: {kind, url, method, headers, body, route, taken, answered}
  }

  // Requests waiting for an answer that no test step has taken yet.
  get held() {
    return this.seen.filter((e) => !e.answered && !e.taken);
  }

  // `target` is a page or a browser context.
  async install(target) {
    await target.route(AUTH_BASE + "/**", (route) => this.onRequest(route));
  }

  async onRequest(route) {
    const request = route.request();
    if (request.method() === "OPTIONS") {
      return route.fulfill({ status: 204, headers: CORS });
    }
    const url = new URL(request.url());
    const kind =
      {
        "/api/auth/qr-login": "qr",
        "/api/auth/qr-login/status": "status",
        "/api/user/profile": request.method() === "PUT" ? "put" : "profile",
      }[url.pathname] || "other";
    const entry = {
      kind,
      url,
      method: request.method(),
      headers: await request.allHeaders(),
      body: request.postData(),
      route,
      taken: false,
      answered: false,
    };
    this.seen.push(entry);
    if (kind === "other") {
      return answer(entry, { status: 404, json: { error: "not found" } });
    }
  }

  // Waits until a request of `kind` is held, takes it out and answers it.
  async respond(kind, reply, { index = 0 } = {}) {
    const entry = await this.take(kind, index);
    await answer(entry, reply);
    return entry;
  }

  async take(kind, index = 0) {
    await until(() => this.held.filter((e) => e.kind === kind).length > index, `held ${kind}`);
    const entry = this.held.filter((e) => e.kind === kind)[index];
    entry.taken = true;
    return entry;
  }

  unanswered() {
    return this.seen.filter((e) => !e.answered).length;
  }

  count(kind) {
    return this.seen.filter((e) => e.kind === kind).length;
  }
}

// reply: {json, status, headers} | {png: Buffer, uuid, raw} | {abort: true}
export async function answer(entry, reply) {
  entry.answered = true;
  if (reply.abort) {
    await entry.route.abort("failed");
    return;
  }
  if (reply.png) {
    const headers = { ...CORS, "Content-Type": "image/png" };
    if (reply.uuid) headers["X-QR-UUID"] = reply.uuid;
    if (reply.raw) headers["X-QR-Login-Code-Raw"] = reply.raw;
    await entry.route.fulfill({ status: reply.status || 200, headers, body: reply.png });
    return;
  }
  await entry.route.fulfill({
    status: reply.status || 200,
    headers: { ...CORS, ...(reply.headers || {}) },
    contentType: "application/json",
    body: typeof reply.json === "string" ? reply.json : JSON.stringify(reply.json ?? {}),
  });
}

// Polls `check` (which may throw while the page is not there yet) until it gives a truthy value.
export async function until(check, what = "condition", timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    let value;
    let failure = null;
    try {
      value = await check();
    } catch (err) {
      failure = err;
    }
    if (value) {
      return value;
    }
    if (Date.now() > end) {
      throw new Error("timed out waiting for " + what + (failure ? ": " + failure.message : ""));
    }
    await new Promise((r) => setTimeout(r, 10));
  }
}

// Runs in the page before its scripts: counts account-service fetches and body reads still
// running, so a test can tell when the page has handled every answer it was given.
function countAuthWork(base) {
  let busy = 0;
  Object.defineProperty(window, "__authBusy", { get: () => busy });
  const track = (promise) => {
    busy++;
    return promise.finally(() => {
      busy--;
    });
  };
  const realFetch = window.fetch;
  window.fetch = function (input, init) {
    const url = typeof input === "string" ? input : input.url;
    const p = realFetch.call(this, input, init);
    return String(url).startsWith(base) ? track(p) : p;
  };
  for (const name of ["json", "blob", "text"]) {
    const real = Response.prototype[name];
    Response.prototype[name] = function () {
      const p = real.call(this);
      return String(this.url).startsWith(base) ? track(p) : p;
    };
  }
}

// Sets up a context: the stub, the probe, and optionally a stored session (written once, before
// the first load; a reload keeps what the page did to it).
export async function prepareContext(context, stub, { user, token = TEST_TOKEN } = {}) {
  await context.addInitScript(countAuthWork, AUTH_BASE);
  if (user !== undefined) {
    await context.addInitScript(
      ({ user: u, token: t }) => {
        if (!sessionStorage.getItem("__authSeeded")) {
          sessionStorage.setItem("__authSeeded", "1");
          localStorage.setItem("auth_user", typeof u === "string" ? u : JSON.stringify(u));
          localStorage.setItem("auth_token", t);
        }
      },
      { user, token },
    );
  }
  if (stub) {
    await stub.install(context);
  }
}

// Lets the page helpers' openPage create its context through prepareContext. The stub goes on
// the page itself, where it takes precedence over the helpers' context-wide catch-all route.
export function withAccount(browser, stub, options) {
  return {
    async newContext(contextOptions) {
      const context = await browser.newContext(contextOptions);
      await prepareContext(context, null, options);
      const newPage = context.newPage.bind(context);
      context.newPage = async () => {
        const page = await newPage();
        await stub.install(page);
        return page;
      };
      return context;
    },
  };
}

// Resolves once the page has handled every answer the stub has sent: nothing is in flight but
// the requests the stub has not answered yet.
export function settled(page, stub) {
  return until(
    async () => (await page.evaluate(() => window.__authBusy)) === stub.unanswered(),
    "the page to handle the account answers",
  );
}
