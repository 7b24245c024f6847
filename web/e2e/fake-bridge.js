// A stand-in for the shell's command bridge, installed by the flow tests
// before the page loads (same shape as window.__QIRV_BRIDGE__ of BRIDGE.md).
// Tests steer it through window.__fake.
(() => {
  const servers = [
    { vpnServerId: 11, ipId: 101, countryName: "Germany", countryShortCode: "DE", serverName: "Frankfurt #1", serverCity: "Frankfurt", isFree: 1, vpnType: 5, typeTxt: "WireGuard", priority: 1, isFastServer: 1, isGaming: 0, isOnlineStream: 1 },
    { vpnServerId: 12, ipId: 102, countryName: "Germany", countryShortCode: "DE", serverName: "Berlin SS", serverCity: "Berlin", isFree: 0, vpnType: 4, typeTxt: "Shadowsocks", priority: 2, isFastServer: 0, isGaming: 1, isOnlineStream: 0 },
    { vpnServerId: 21, ipId: 201, countryName: "Netherlands", countryShortCode: "NL", serverName: "Amsterdam UDP", serverCity: "Amsterdam", isFree: 1, vpnType: 1, typeTxt: "OpenVPN", priority: 3, isFastServer: 0, isGaming: 0, isOnlineStream: 0 },
    { vpnServerId: 31, ipId: 301, countryName: "Japan", countryShortCode: "JP", serverName: "Tokyo WG", serverCity: "Tokyo", isFree: 0, vpnType: 5, typeTxt: "WireGuard", priority: 4, isFastServer: 1, isGaming: 1, isOnlineStream: 1 },
    { vpnServerId: 41, ipId: 401, countryName: "United States", countryShortCode: "US", serverName: "New York OC", serverCity: "New York", isFree: 0, vpnType: 2, typeTxt: "OpenConnect", priority: 5, isFastServer: 0, isGaming: 0, isOnlineStream: 1 },
  ];
  const userInfo = (userName, userType) => ({
    userName, userType, isUserExpired: false, expireInDays: 23, validityDate: "2027-01-06",
    subscriptionEndAction: null, isExpired: false, daysRemaining: 23, expiryDateText: "6 Jan 2027",
  });

  const fake = {
    calls: [],
    firstRun: true,
    secureStore: "ok",
    authed: false,
    loginData: null,
    user: userInfo("alex@example.com", 2),
    servers,
    connectDelayMs: 1500,
    publicIps: { disconnected: "203.0.113.7", connected: "198.51.100.23" },
    fail: {},
    answers: {},
    delays: {},
    quit: false,
    vpn: { state: "disconnected", since: null, killSwitch: false, error: null, policy: { defaultAction: "tunnel", nets: [], apps: [] } },
    closeListeners: [],
    closePrevented: null,
    names() { return this.calls.map((c) => c.name); },
    requestClose() {
      let prevented = false;
      const event = { preventDefault() { prevented = true; } };
      for (const h of this.closeListeners) h(event);
      this.closePrevented = prevented;
      return prevented;
    },
    makeLoginData() { return { userInfo: this.user, servers: this.servers }; },
  };
  window.__fake = fake;

  function status() {
    const v = fake.vpn;
    const up = v.state === "connected" && v.since !== null;
    const secs = up ? Math.max(0, (Date.now() - v.since) / 1000) : 0;
    return {
      state: v.state,
      bytesRx: up ? Math.floor(secs * 250_000) : 0,
      bytesTx: up ? Math.floor(secs * 40_000) : 0,
      connectedSinceMs: up ? v.since : null,
      error: v.error,
      killSwitch: v.killSwitch,
    };
  }

  const handlers = {
    is_first_run: () => fake.firstRun,
    secure_store_status: () => fake.secureStore,
    accept_file_fallback: () => { fake.secureStore = "ok"; return null; },
    resolve_base_url: () => null,
    check_auth: () => fake.authed,
    get_login_data: () => { if (!fake.loginData) throw "Not logged in"; return fake.loginData; },
    login: ({ username }) => {
      fake.user = { ...fake.user, userName: username };
      fake.authed = true; fake.firstRun = false;
      fake.loginData = fake.makeLoginData();
      return fake.loginData;
    },
    google_login: () => { fake.authed = true; fake.loginData = fake.makeLoginData(); return fake.loginData; },
    sign_up: ({ username }) => { fake.firstRun = false; return username; },
    verify_otp: ({ username, otpContext }) => {
      if (otpContext !== "sign_up") return { isLoginSuccess: false, loginData: null };
      fake.user = { ...fake.user, userName: username, userType: 3 };
      fake.authed = true;
      fake.loginData = fake.makeLoginData();
      return { isLoginSuccess: true, loginData: fake.loginData };
    },
    resend_otp: () => null,
    forgot_password: () => null,
    reset_password: () => null,
    sync_account: () => { if (!fake.loginData) throw "Not logged in"; fake.loginData = fake.makeLoginData(); return fake.loginData; },
    logout: () => { fake.authed = false; fake.loginData = null; fake.firstRun = true; return null; },
    quit_app: () => { fake.quit = true; return null; },
    current_os: () => "windows",
    current_arch: () => "x86_64",
    vpn_status: () => status(),
    vpn_connect: () => {
      const v = fake.vpn;
      if (v.state === "connecting" || v.state === "connected") throw "Already connected";
      v.state = "connecting"; v.error = null;
      return new Promise((resolve) => setTimeout(() => {
        v.state = "connected"; v.since = Date.now(); resolve(null);
      }, fake.connectDelayMs));
    },
    vpn_disconnect: () => { const v = fake.vpn; v.state = "disconnected"; v.since = null; v.error = null; return null; },
    vpn_set_kill_switch: ({ enabled }) => { fake.vpn.killSwitch = enabled; return null; },
    vpn_get_split_policy: () => JSON.parse(JSON.stringify(fake.vpn.policy)),
    vpn_set_split_policy: ({ policy }) => { fake.vpn.policy = policy; return null; },
    get_public_ip: () => (fake.vpn.state === "connected" ? fake.publicIps.connected : fake.publicIps.disconnected),
    autostart_is_enabled: () => false,
    autostart_set: ({ enabled }) => enabled,
    "plugin:opener|open_url": () => null,
  };

  window.__QIRV_BRIDGE__ = {
    invoke(name, args) {
      fake.calls.push({ name, args: JSON.parse(JSON.stringify(args ?? {})) });
      return new Promise((resolve, reject) => {
        setTimeout(async () => {
          try {
            if (name in fake.fail) {
              const f = fake.fail[name];
              if (typeof f === "object" && f !== null && "times" in f) {
                if (f.times-- <= 0) delete fake.fail[name];
                else return reject(f.error);
              } else return reject(f);
            }
            if (name in fake.answers) return resolve(fake.answers[name]);
            const h = handlers[name];
            if (!h) return reject(`unknown command ${name}`);
            resolve(await h(args ?? {}));
          } catch (e) {
            reject(e);
          }
        }, fake.delays[name] ?? 5);
      });
    },
    listen(event, handler) {
      if (event !== "close-requested") return Promise.reject(`unknown event ${event}`);
      fake.closeListeners.push(handler);
      return Promise.resolve(() => {
        fake.closeListeners = fake.closeListeners.filter((h) => h !== handler);
      });
    },
  };
})();
