// Drives `varnix mcp` through independent MCP clients: the official
// TypeScript SDK client (which validates structured results against each
// tool's output schema) and the Inspector CLI.
//
// Environment:
//   VARNIX_BIN         the varnix executable
//   XDG_CONFIG_HOME    the device's configuration, joined to a running hub
//   MCP_SHARE          a share on that hub with exactly one snapshot
//   MCP_SNAPSHOT       the first 12 digits of that snapshot's id
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ErrorCode, McpError } from "@modelcontextprotocol/sdk/types.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = process.env.VARNIX_BIN;
const share = process.env.MCP_SHARE;
const snapshot = process.env.MCP_SNAPSHOT;
assert.ok(bin, "VARNIX_BIN must name the varnix executable");
assert.ok(share && snapshot, "MCP_SHARE and MCP_SNAPSHOT must name the published share and its snapshot");
const deviceId = /^device_id = "(.*)"$/m.exec(
  fs.readFileSync(path.join(process.env.XDG_CONFIG_HOME, "varnix", "daemon.toml"), "utf8"),
)?.[1];
assert.ok(deviceId, "the device has joined");

const READ_ONLY = ["varnix_status", "varnix_doctor", "varnix_conflicts", "varnix_history", "varnix_members"];
const WRITES = [...READ_ONLY, "varnix_pause", "varnix_resume", "varnix_publish", "varnix_mount"];
const ALL = [...WRITES, "varnix_restore", "varnix_deploy", "varnix_unmount"];

const steps = [];
function step(name, fn) {
  steps.push({ name, fn });
}

// Lists the tools first, so that the SDK validates every structured result
// against the tool's output schema.
async function withClient(flags, fn, env = process.env) {
  const transport = new StdioClientTransport({ command: bin, args: ["mcp", ...flags], env, stderr: "pipe" });
  let stderr = "";
  transport.stderr?.on("data", (d) => (stderr += d));
  const client = new Client({ name: "varnix-e2e", version: "1.0.0" });
  await client.connect(transport);
  try {
    await client.listTools();
    return await fn(client, transport);
  } catch (e) {
    if (stderr) e.message += `\nserver stderr: ${stderr}`;
    throw e;
  } finally {
    await client.close();
  }
}

// Every tool result must carry the record as text and as structured content.
function record(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  const rec = result.structuredContent;
  assert.deepEqual(JSON.parse(result.content[0].text), rec);
  assert.equal(result.isError, Boolean(rec.error));
  return rec;
}

step("initialize: server identity and tools capability", async () => {
  await withClient([], async (client) => {
    assert.deepEqual(client.getServerVersion(), { name: "varnix", version: "v2.2.0" });
    assert.ok(client.getServerCapabilities()?.tools, "tools capability");
    await client.ping();
  });
});

step("tools/list: 5, 9 and 12 tools with explicit hints", async () => {
  const cases = [
    [[], READ_ONLY],
    [["--allow-writes"], WRITES],
    [["--allow-writes", "--allow-destructive"], ALL],
  ];
  for (const [flags, want] of cases) {
    await withClient(flags, async (client) => {
      const { tools } = await client.listTools();
      assert.deepEqual(
        tools.map((t) => t.name),
        want,
        `flags ${flags.join(" ")}`,
      );
      for (const t of tools) {
        for (const h of ["readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"])
          assert.equal(typeof t.annotations[h], "boolean", `${t.name} ${h}`);
        assert.equal(t.inputSchema.type, "object");
        assert.equal(t.inputSchema.additionalProperties, false);
        assert.deepEqual(t.outputSchema.required, ["stdout", "stderr", "exit_code", "truncated"]);
      }
      const mount = tools.find((t) => t.name === "varnix_mount");
      if (mount) {
        assert.equal(mount.annotations.destructiveHint, true);
        assert.equal(mount.annotations.readOnlyHint, false);
      }
    });
  }
});

step("tools/call: validation errors come back as tool errors, nothing runs", async () => {
  await withClient(["--allow-writes", "--allow-destructive"], async (client) => {
    const cases = [
      ["varnix_history", { share: "web", limit: 0 }, "limit must be between 1 and 100"],
      ["varnix_history", { share: "web/src" }, "only mount accepts share/subpath; subpath must be a safe relative path"],
      ["varnix_members", {}, "share is required"],
      ["varnix_status", { extra: 1 }, 'unknown argument "extra"'],
      ["varnix_publish", { share: "web", local_dir: "relative" }, "local_dir must be an absolute path"],
      ["varnix_restore", { share: "web", snapshot: "A".repeat(64) }, "snapshot must be a full lowercase 64-character hex ID"],
      ["varnix_mount", { share: "web", local_dir: "/x", exclude: [""] }, "invalid exclude pattern"],
    ];
    for (const [name, args, message] of cases) {
      const rec = record(await client.callTool({ name, arguments: args }));
      assert.deepEqual(rec, { stdout: "", stderr: "", exit_code: -1, truncated: false, error: message }, name);
    }
  });
});

step("tools/call: a tool that is not exposed is refused by the protocol", async () => {
  await withClient([], async (client) => {
    await assert.rejects(client.callTool({ name: "varnix_pause", arguments: {} }), (e) => {
      assert.ok(e instanceof McpError, String(e));
      assert.equal(e.code, ErrorCode.InvalidParams);
      return true;
    });
  });
});

step("tools/call varnix_status on a real hub", async () => {
  await withClient([], async (client) => {
    const rec = record(await client.callTool({ name: "varnix_status", arguments: {} }));
    assert.equal(rec.exit_code, 0, JSON.stringify(rec));
    assert.equal(rec.error, undefined);
    assert.equal(rec.truncated, false);
    assert.equal(typeof rec.data, "object");
    assert.deepEqual(rec.data, JSON.parse(rec.stdout));
  });
});

step("tools/call varnix_history: the published snapshot", async () => {
  await withClient([], async (client) => {
    const rec = record(await client.callTool({ name: "varnix_history", arguments: { share, limit: 5 } }));
    assert.equal(rec.exit_code, 0, JSON.stringify(rec));
    assert.equal(rec.error, undefined);
    assert.ok(Array.isArray(rec.data), JSON.stringify(rec));
    assert.equal(rec.data.length, 1, JSON.stringify(rec.data));
    const [snap] = rec.data;
    assert.match(snap.id, /^[a-f0-9]{64}$/);
    assert.equal(snap.id.slice(0, 12), snapshot);
    assert.equal(snap.parent, "");
    assert.equal(snap.device, deviceId);
    assert.ok(Number.isInteger(snap.created_at) && snap.created_at > 0, JSON.stringify(snap));
    assert.deepEqual(rec.data, JSON.parse(rec.stdout));
  });
});

// The children of a process, from every one of its threads (the server
// starts each child from the thread of its call).
function childrenOf(pid) {
  const kids = [];
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    let text = "";
    try {
      text = fs.readFileSync(`/proc/${pid}/task/${tid}/children`, "utf8").trim();
    } catch (e) {
      if (e.code !== "ENOENT") throw e; // a thread that just ended
    }
    if (text) kids.push(...text.split(/\s+/).map(Number));
  }
  return kids;
}

async function until(cond, what, ms = 20000) {
  const deadline = Date.now() + ms;
  while (!cond()) {
    assert.ok(Date.now() < deadline, `timed out waiting: ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

step("cancelled call: no reply, the child is killed, the slot is free again", async () => {
  // A hub that accepts connections, reads the request and never answers: the
  // child blocks waiting for response headers (30 s before it gives up by
  // itself) until it is killed, which closes its connection.
  const server = net.createServer();
  const connected = [];
  const closed = [];
  server.on("connection", (sock) => {
    connected.push(sock);
    sock.on("close", () => closed.push(sock));
    sock.on("error", () => {});
    // Read and drop the request: a paused socket never reports the peer's close.
    sock.resume();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const stalled = fs.mkdtempSync(path.join(os.tmpdir(), "mcp-stall-"));
  try {
    fs.cpSync(process.env.XDG_CONFIG_HOME, stalled, { recursive: true });
    const toml = path.join(stalled, "varnix", "daemon.toml");
    const hubLine = /^hub = ".*"$/m;
    const text = fs.readFileSync(toml, "utf8");
    assert.match(text, hubLine);
    fs.writeFileSync(toml, text.replace(hubLine, `hub = "http://127.0.0.1:${server.address().port}"`), { mode: 0o600 });
    const env = { ...process.env, XDG_CONFIG_HOME: stalled };
    await withClient(
      ["--command-timeout", "90s"],
      async (client, transport) => {
        // Every message on the wire, both ways.
        const sent = [];
        const received = [];
        const send = transport.send.bind(transport);
        transport.send = (m, o) => (sent.push(m), send(m, o));
        const onmessage = transport.onmessage;
        transport.onmessage = (m, extra) => (received.push(m), onmessage(m, extra));

        const ac = new AbortController();
        const call = client.callTool({ name: "varnix_history", arguments: { share } }, undefined, { signal: ac.signal });
        await until(() => connected.length > 0, "the child reached the stalled hub");
        const kids = childrenOf(transport.pid);
        assert.equal(kids.length, 1, `children of the server: ${kids}`);
        ac.abort("test cancels");
        await assert.rejects(call);

        const request = sent.find((m) => m.method === "tools/call");
        const cancel = sent.find((m) => m.method === "notifications/cancelled");
        assert.ok(cancel, "the client sent notifications/cancelled");
        assert.equal(cancel.params.requestId, request.id);
        // Well inside the child's own 30 s wait for headers: only the kill ends it.
        await until(() => !fs.existsSync(`/proc/${kids[0]}`), "the child was killed and reaped", 20000);
        await until(() => closed.length === connected.length, "the killed child's connection closed", 20000);
        assert.equal(connected.length, 1, "the child made one request");

        // The slot is free again: a call that runs a child completes.
        const rec = record(await client.callTool({ name: "varnix_status", arguments: {} }));
        assert.equal(rec.exit_code, 0, JSON.stringify(rec));
        assert.deepEqual(
          received.filter((m) => m.id === request.id),
          [],
          "a cancelled request gets no reply",
        );
      },
      env,
    );
  } finally {
    for (const s of connected) s.destroy();
    server.close();
    fs.rmSync(stalled, { recursive: true, force: true });
  }
});

step("Inspector CLI: tools/list and a validation error", async () => {
  // The inspector finds its own package.json relative to the working directory.
  const cwd = path.join(here, "node_modules");
  const inspector = path.join(here, "node_modules", "@modelcontextprotocol", "inspector-cli", "build", "index.js");
  const run = (args) =>
    new Promise((resolve, reject) => {
      const p = spawn(process.execPath, [inspector, bin, "mcp", ...args], { cwd, stdio: ["ignore", "pipe", "pipe"] });
      let out = "";
      let err = "";
      p.stdout.on("data", (d) => (out += d));
      p.stderr.on("data", (d) => (err += d));
      p.on("error", reject);
      p.on("close", (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`inspector exit ${code}: ${err}`))));
    });
  const list = await run(["--allow-writes", "--method", "tools/list"]);
  assert.deepEqual(
    list.tools.map((t) => t.name),
    WRITES,
  );
  const res = await run(["--method", "tools/call", "--tool-name", "varnix_history", "--tool-arg", "share=.hidden"]);
  assert.equal(res.isError, true);
  assert.equal(res.structuredContent.error, "invalid share name");
  assert.deepEqual(JSON.parse(res.content[0].text), res.structuredContent);
});

let failed = 0;
for (const { name, fn } of steps) {
  try {
    await fn();
    console.log(`ok   ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}\n${e?.stack ?? e}`);
  }
}
console.log(`${steps.length - failed}/${steps.length} passed`);
process.exit(failed ? 1 : 0);
