// Flow tests in a real browser: Debian's Chromium driven by playwright-core,
// against the production build (dist) with a fake command bridge installed
// before the page loads, and the page's clock under the test's control.
// Usage: node e2e/run-flows.mjs [name-filter]
import { chromium } from "playwright-core";
import { createServer } from "node:http";
import { readFile, mkdir } from "node:fs/promises";
import { existsSync } from "node:fs";
import { extname, join, resolve } from "node:path";
import assert from "node:assert/strict";

const here = new URL(".", import.meta.url).pathname;
const webRoot = resolve(here, "..");
const screensDir = resolve(process.env.QIRV_WEB_SCREENS ?? join(webRoot, "../build/logs/web-screens"));
const chromiumPath = process.env.CHROMIUM ?? "/usr/bin/chromium";
const filter = process.argv[2] ?? "";
const windowsUa =
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0";
const startTime = new Date("2026-12-14T09:00:00Z");

const types = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
};

/** Serves a build folder; unknown paths get the start page, as the shell does. */
function serve(folder) {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    let file = join(folder, path === "/" ? "index.html" : path);
    if (!file.startsWith(folder) || !existsSync(file)) file = join(folder, "index.html");
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(server)));
}

const fakeBridge = await readFile(join(here, "fake-bridge.js"), "utf8");

const flows = [];
const flow = (name, fn, options = {}) => flows.push({ name, fn, options });

// ---- helpers ---------------------------------------------------------------

async function shot(page, name) {
  await page.waitForTimeout(50);
  await page.screenshot({ path: join(screensDir, `${name}.png`), animations: "disabled" });
}

const calls = (page) => page.evaluate(() => window.__fake.calls);
const names = async (page) => (await calls(page)).map((c) => c.name);
// The commands a flow caused, without the dashboard's and sidebar's background queries.
const background = new Set(["vpn_status", "get_public_ip", "autostart_is_enabled"]);
const actions = async (page) => (await names(page)).filter((n) => !background.has(n));
const callsOf = async (page, name) => (await calls(page)).filter((c) => c.name === name);
const setFake = (page, fn, arg) => page.evaluate(fn, arg);

async function waitForCall(page, name, count = 1) {
  await page.waitForFunction(([n, k]) => window.__fake.calls.filter((c) => c.name === n).length >= k, [name, count], {
    timeout: 8000,
  });
}

async function text(page, value) {
  await page.getByText(value, { exact: true }).first().waitFor({ timeout: 8000 });
}

/** Init-script setup: a signed-in user of the given plan. */
function signedIn() {
  const f = window.__fake;
  f.firstRun = false;
  f.authed = true;
  f.loginData = f.makeLoginData();
}

// ---- flows -----------------------------------------------------------------

flow("first start and secure-storage choice", async (page) => {
  await page.open(() => {
    window.__fake.secureStore = "needs_decision";
    window.__fake.delays.resolve_base_url = 3000;
  });
  await text(page, "Welcome to Qirv");
  await text(page, "Windows Credential Manager");
  assert.equal(await page.getByText("Always Allow").count(), 0);
  await shot(page, "01-welcome");
  await page.getByRole("button", { name: "Get Started" }).click();
  await text(page, "Windows Credential Manager access denied");
  await shot(page, "02-secure-storage-fallback");
  await page.keyboard.press("Escape");
  await text(page, "Windows Credential Manager access denied");
  await page.getByRole("button", { name: "Continue anyway" }).click();
  await text(page, "Preparing secure connection…");
  await page
    .getByText("Secure storage unavailable")
    .or(page.getByText("Windows Credential Manager access denied"))
    .waitFor({ state: "detached" });
  await shot(page, "03a-splash");
  await page.clock.runFor(3000);
  await text(page, "Welcome back");
  assert.deepEqual(await names(page), [
    "is_first_run",
    "secure_store_status",
    "accept_file_fallback",
    "resolve_base_url",
    "check_auth",
  ]);
  await shot(page, "03-sign-in");
});

flow("sign-up with a one-time code", async (page) => {
  await page.open(() => (window.__fake.firstRun = false));
  await page.getByRole("button", { name: "Sign up" }).click();
  await text(page, "Create account");
  await page.getByRole("button", { name: "Create Account" }).click();
  await text(page, "Please fill in all fields.");
  await page.fill("#signup-name", "Alex Morgan");
  await page.fill("#signup-email", "  new@example.com ");
  await page.fill("#signup-password", "secret1 ");
  await page.fill("#signup-confirm", "secret1");
  await page.getByRole("button", { name: "Create Account" }).click();
  await text(page, "Passwords do not match.");
  await shot(page, "04-sign-up-error");
  await page.fill("#signup-password", "secret1");
  await page.getByRole("button", { name: "Create Account" }).click();
  await text(page, "Verify your email");
  await text(page, "Enter the 4-digit code sent to new@example.com");
  assert.deepEqual((await callsOf(page, "sign_up"))[0].args, {
    username: "new@example.com",
    password: "secret1",
    confirmPassword: "secret1",
  });
  const verify = page.getByRole("button", { name: "Verify Code" });
  await page.locator('input[data-slot="input-otp"]').click();
  await page.keyboard.type("12a");
  assert.equal(await verify.isDisabled(), true);
  // Only the fourth character: what a fifth does to a full field depends on
  // when the code field moves its caret, which the browser does in its own time.
  await page.keyboard.type("4");
  assert.equal(await verify.isDisabled(), false);
  await shot(page, "05-one-time-code");
  await verify.click();
  await text(page, "Tap to Connect");
  assert.deepEqual((await callsOf(page, "verify_otp"))[0].args, {
    username: "new@example.com",
    token: "12a4",
    otpContext: "sign_up",
  });
});

flow("password reset", async (page) => {
  await page.open(() => (window.__fake.firstRun = false));
  await page.getByRole("button", { name: "Forgot password?" }).click();
  await text(page, "Reset your password");
  await page.fill("#forgot-email", " me@example.com ");
  await page.keyboard.press("Enter");
  await text(page, "Enter the 4-digit code sent to me@example.com");
  await page.locator('input[data-slot="input-otp"]').click();
  await page.keyboard.type("9876");
  await page.getByRole("button", { name: "Verify Code" }).click();
  await text(page, "New password");
  await shot(page, "06-new-password");
  await page.fill("#reset-password", "brand-new");
  await page.fill("#reset-confirm", "brand-new");
  await page.keyboard.press("Enter");
  await text(page, "Welcome back");
  assert.deepEqual((await callsOf(page, "reset_password"))[0].args, {
    username: "me@example.com",
    password: "brand-new",
    confirmPassword: "brand-new",
  });
  assert.deepEqual((await callsOf(page, "verify_otp"))[0].args.otpContext, "forgot_pass");
});

flow("sign-in", async (page) => {
  await page.open(() => (window.__fake.firstRun = false));
  await text(page, "Welcome back");
  await page.getByRole("button", { name: "Sign In" }).click();
  await text(page, "Please enter your email and password.");
  await setFake(page, () => (window.__fake.fail.login = "Invalid email or password"));
  await page.fill("#login-email", "alex@example.com");
  await page.fill("#login-password", " hunter22 ");
  await page.keyboard.press("Enter");
  await text(page, "Invalid email or password");
  await shot(page, "07-sign-in-error");
  await setFake(page, () => delete window.__fake.fail.login);
  await page.getByRole("button", { name: "Sign In" }).click();
  await text(page, "Tap to Connect");
  const logins = await callsOf(page, "login");
  assert.deepEqual(logins[1].args, { username: "alex@example.com", password: "hunter22" });
  // First sign-in on this installation: one account sync at once.
  await waitForCall(page, "sync_account");
  await text(page, "Your IP: 203.0.113.7");
  await text(page, "Frankfurt");
  await shot(page, "08-dashboard");
});

flow("server choice and connect with status polling", async (page) => {
  await page.open(signedIn);
  await text(page, "Tap to Connect");
  await page.getByRole("button", { name: /Germany/ }).click();
  await text(page, "5 servers available");
  await page.getByRole("button", { name: /Japan/ }).click();
  await page.getByRole("button", { name: /Tokyo/ }).click();
  await shot(page, "09-servers");
  await page.getByRole("button", { name: /Tokyo WG/ }).click();
  await text(page, "Connect to this server?");
  await shot(page, "10-connect-confirm");
  await page.getByRole("button", { name: "Yes, connect" }).click();
  await text(page, "Connecting…");
  await shot(page, "11-connecting");
  await waitForCall(page, "vpn_connect");
  assert.deepEqual((await callsOf(page, "vpn_connect"))[0].args, { vpnServerId: 31, ipId: 301, vpnType: 5 });
  await page.clock.runFor(2000);
  await text(page, "Disconnect");
  await text(page, "Tokyo WG · Tokyo, Japan");
  await page.clock.runFor(65_000);
  await text(page, "Your IP: 198.51.100.23");
  await page.getByText("00:01:0", { exact: false }).first().waitFor();
  await shot(page, "12-connected");
  const polls = (await callsOf(page, "vpn_status")).length;
  assert.ok(polls >= 60, `status polled every second (${polls} polls)`);
  await page.getByRole("button", { name: "Disconnect", exact: true }).click();
  await text(page, "Tap to Connect");
  await shot(page, "13-disconnected");
});

flow("free plan: locked servers and the premium prompt", async (page) => {
  await page.open(() => {
    const f = window.__fake;
    f.user = { ...f.user, userType: 3, daysRemaining: 5, expiryDateText: "19 Dec 2026" };
  }, signedIn);
  await text(page, "Free plan");
  await page.getByRole("button", { name: "Servers" }).click();
  await page.getByPlaceholder("Search servers or locations…").fill("  BERLIN ");
  await text(page, "Berlin SS");
  await page.getByRole("button", { name: "Add to favourites" }).click();
  await text(page, "Favourite");
  await shot(page, "13a-servers-free-plan");
  await page.getByRole("button", { name: /Berlin SS/ }).click();
  await text(page, "Premium server");
  await text(page, "This server is not available on your plan. Upgrade to unlock every location.");
  await shot(page, "13b-premium-server");
  await page.getByRole("button", { name: "Not now" }).click();
  await page.getByRole("button", { name: "Remove from favourites" }).click();
  assert.equal(await page.getByRole("button", { name: "Favourite", exact: true }).count(), 0);
  assert.equal(await page.evaluate(() => localStorage.getItem("qirv.favourites.alex@example.com")), "[]");
});

flow("upgrade prompt and payment page", async (page) => {
  await page.open(() => {
    window.__fake.fail.vpn_connect = "UPGRADE_REQUIRED: Your plan does not include WireGuard.";
  }, signedIn);
  await text(page, "Tap to Connect");
  await page.getByRole("button", { name: "Tap to Connect" }).click();
  await text(page, "Upgrade required");
  await text(page, "Your plan does not include WireGuard.");
  await shot(page, "14-upgrade-required");
  assert.equal((await callsOf(page, "vpn_connect")).length, 1, "no retry after an upgrade requirement");
  const syncsBefore = (await callsOf(page, "sync_account")).length;
  await page.getByRole("button", { name: "Upgrade" }).click();
  await waitForCall(page, "plugin:opener|open_url");
  assert.match((await callsOf(page, "plugin:opener|open_url"))[0].args.url, /^https:\/\//);
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await waitForCall(page, "sync_account", syncsBefore + 1);
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.waitForTimeout(200);
  assert.equal((await callsOf(page, "sync_account")).length, syncsBefore + 1, "one sync per payment-page visit");
});

flow("kill switch", async (page) => {
  await page.open(signedIn);
  await text(page, "Tap to Connect");
  const ks = page.getByRole("switch", { name: "Kill switch" });
  await ks.click();
  await waitForCall(page, "vpn_set_kill_switch");
  await page.waitForFunction(
    () => document.querySelector('[aria-label="Kill switch"]')?.getAttribute("data-state") === "checked",
  );
  await ks.click();
  await waitForCall(page, "vpn_set_kill_switch", 2);
  // On while connected asks first.
  await setFake(page, () => Object.assign(window.__fake.vpn, { state: "connected", since: Date.now() }));
  await text(page, "Disconnect");
  await ks.click();
  await text(page, "Enable kill switch");
  await shot(page, "15-kill-switch-confirm");
  await page.getByRole("button", { name: "Enable without reconnecting" }).click();
  await waitForCall(page, "vpn_set_kill_switch", 3);
  await page.waitForFunction(
    () => document.querySelector('[aria-label="Kill switch"]')?.getAttribute("data-state") === "checked",
  );
  await page.getByRole("button", { name: "What is the kill switch?" }).click();
  await text(page, "Kill switch");
  await shot(page, "16-kill-switch-on");
  const args = (await callsOf(page, "vpn_set_kill_switch")).map((c) => c.args.enabled);
  assert.deepEqual(args, [true, false, true]);
});

flow(
  "routing rules",
  async (page) => {
    await page.open(() => {
      window.__fake.vpn.policy = {
        defaultAction: "bypass",
        nets: [{ value: "intranet.example", action: "tunnel" }],
        apps: [{ id: "C:\\app.exe", action: "bypass" }],
      };
    }, signedIn);
    await text(page, "Routing Rules");
    await waitForCall(page, "vpn_set_split_policy");
    const input = page.getByPlaceholder("example.com  ·  10.0.0.0/8  ·  1.2.3.4");
    for (const entry of [
      "https://user@Docs.Example.ORG:8443/path?q#f",
      "10.0.0.0/08",
      "bad entry here",
      "10.0.0.0/33",
    ]) {
      await input.fill(entry);
      await input.press("Enter");
    }
    await text(page, "IPv4 prefix must be 0–32");
    await text(page, "docs.example.org");
    await text(page, "10.0.0.0/8");
    await text(page, "Saved · applies on next connect");
    await shot(page, "17-routing-rules");
    await page.getByRole("button", { name: "Tunnel" }).first().click();
    await page.getByRole("menuitem", { name: "Bypass" }).click();
    await page.getByRole("button", { name: "Remove" }).last().click();
    await page.waitForFunction(() => window.__fake.vpn.policy.nets.length === 2);
    const stored = await page.evaluate(() => window.__fake.vpn.policy);
    assert.deepEqual(stored, {
      defaultAction: "tunnel",
      nets: [
        { value: "intranet.example", action: "bypass" },
        { value: "docs.example.org", action: "bypass" },
      ],
      apps: [{ id: "C:\\app.exe", action: "bypass" }],
    });
  },
  { harness: true },
);

flow("sign-out and quit", async (page) => {
  await page.open(signedIn);
  await text(page, "Tap to Connect");
  await setFake(page, () => Object.assign(window.__fake.vpn, { state: "connected", since: Date.now() }));
  await text(page, "Disconnect");
  assert.equal(await page.evaluate(() => window.__fake.requestClose()), true, "close request cancelled");
  await text(page, "Disconnect and quit Qirv?");
  await shot(page, "18-quit-dialog");
  await page.getByRole("button", { name: "Stay connected" }).click();
  await page.getByText("Disconnect and quit Qirv?").waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => window.__fake.quit), false);
  await page.getByRole("button", { name: "Logout" }).click();
  await text(page, "Welcome to Qirv");
  const n = await actions(page);
  const tail = n.slice(n.indexOf("vpn_disconnect"));
  assert.deepEqual(tail.slice(0, 3), ["vpn_disconnect", "logout", "is_first_run"]);
  await page.evaluate(() => window.__fake.requestClose());
  await text(page, "Quit Qirv?");
  await shot(page, "19-quit-inactive");
  await page.getByRole("button", { name: "Quit", exact: true }).click();
  await page.waitForFunction(() => window.__fake.quit === true);
  const last = (await actions(page)).slice(-2);
  assert.deepEqual(last, ["vpn_disconnect", "quit_app"]);
});

// ---- runner ----------------------------------------------------------------

await mkdir(screensDir, { recursive: true });
const appServer = await serve(join(webRoot, "dist"));
const harnessServer = existsSync(join(webRoot, "dist-harness")) ? await serve(join(webRoot, "dist-harness")) : null;
const browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"] });
let passed = 0;
let failed = 0;
for (const { name, fn, options } of flows) {
  if (filter && !name.includes(filter)) continue;
  const context = await browser.newContext({
    viewport: { width: 800, height: 600 },
    userAgent: windowsUa,
    colorScheme: "dark", // the page keeps its light theme whatever the system says
  });
  context.setDefaultTimeout(8000);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(fakeBridge);
  await page.clock.install({ time: startTime });
  const server = options.harness ? harnessServer : appServer;
  const started = Date.now();
  try {
    if (!server) throw new Error("dist-harness is missing: run the harness build first");
    page.open = async (...setups) => {
      for (const setup of setups.reverse()) await page.addInitScript(setup);
      await page.goto(`http://127.0.0.1:${server.address().port}/`);
    };
    await fn(page);
    if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
    passed++;
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e.stack ?? e}`);
    await page.screenshot({ path: join(screensDir, `failed-${name.replace(/\W+/g, "-")}.png`) }).catch(() => {});
  }
  await context.close();
}
await browser.close();
appServer.close();
harnessServer?.close();
console.log(`flows: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
