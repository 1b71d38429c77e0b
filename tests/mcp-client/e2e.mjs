// Drives `varnix mcp` through independent MCP clients: the official
// TypeScript SDK client (which validates structured results against each
// tool's output schema) and the Inspector CLI.
//
// Environment:
//   VARNIX_BIN         the varnix executable (required)
//   XDG_CONFIG_HOME    the device's configuration (joined to a running hub
//                      when MCP_SHARE is set)
//   MCP_SHARE          a share on that hub (MCP_SNAPSHOTS: how many
//                      snapshots it holds at least)
//   MCP_STALL          set: check cancellation with a copy of that joined
//                      configuration whose hub accepts connections and never
//                      answers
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
assert.ok(bin, "VARNIX_BIN must name the varnix executable");

const READ_ONLY = ["varnix_status", "varnix_doctor", "varnix_conflicts", "varnix_history", "varnix_members"];
const WRITES = [...READ_ONLY, "varnix_pause", "varnix_resume", "varnix_publish", "varnix_mount"];
const ALL = [...WRITES, "varnix_restore", "varnix_deploy", "varnix_unmount"];

const steps = [];
function step(name, fn) {
  steps.push({ name, fn });
}

async function withClient(flags, fn, env = process.env) {
  const transport = new StdioClientTransport({ command: bin, args: ["mcp", ...flags], env, stderr: "pipe" });
  let stderr = "";
  transport.stderr?.on("data", (d) => (stderr += d));
  const client = new Client({ name: "varnix-e2e", version: "1.0.0" });
  await client.connect(transport);
  try {
    return await fn(client);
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

if (process.env.MCP_SHARE) {
  const share = process.env.MCP_SHARE;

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

  step("tools/call varnix_history on a real hub", async () => {
    await withClient([], async (client) => {
      const rec = record(await client.callTool({ name: "varnix_history", arguments: { share, limit: 5 } }));
      assert.equal(rec.exit_code, 0, JSON.stringify(rec));
      assert.ok(Array.isArray(rec.data), JSON.stringify(rec));
      assert.ok(rec.data.length >= Number(process.env.MCP_SNAPSHOTS ?? 0), JSON.stringify(rec.data));
      for (const s of rec.data) assert.match(s.id, /^[a-f0-9]{64}$/);
      assert.deepEqual(rec.data, JSON.parse(rec.stdout));
    });
  });
}

if (process.env.MCP_STALL) {
  step("cancelled call: the child is killed, the server keeps serving", async () => {
    // A hub that accepts connections and never answers: the child blocks in
    // its request until it is killed, which closes its connection.
    const server = net.createServer();
    const connected = [];
    const closed = [];
    server.on("connection", (sock) => {
      connected.push(sock);
      sock.on("close", () => closed.push(sock));
      sock.on("error", () => {});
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
        [],
        async (client) => {
          const ac = new AbortController();
          const call = client.callTool({ name: "varnix_history", arguments: { share: "web" } }, undefined, {
            signal: ac.signal,
          });
          const deadline = Date.now() + 20000;
          while (connected.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
          assert.ok(connected.length > 0, "the child reached the stalled hub");
          ac.abort("test cancels");
          await assert.rejects(call);
          while (closed.length < connected.length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
          assert.equal(closed.length, connected.length, "the killed child's connection closed");
          // The slot is free again: a validation error and a ping still answer.
          await client.ping();
          const rec = record(await client.callTool({ name: "varnix_history", arguments: { share: "web", limit: 101 } }));
          assert.equal(rec.error, "limit must be between 1 and 100");
        },
        env,
      );
    } finally {
      for (const s of connected) s.destroy();
      server.close();
      fs.rmSync(stalled, { recursive: true, force: true });
    }
  });
}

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
