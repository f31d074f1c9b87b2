// The command-table check: every command and argument key in COMMANDS is fed
// through the program's command-line harness, which runs the same dispatcher
// as the window. CTest runs this file with KELSA_OCR_CLI naming the built
// harness; a plain `npm test` skips it.
//
// How a key is shown to be read without running the command: the dispatcher
// reads a call's arguments before the command does anything, and a value of
// the wrong kind under a key it reads refuses the call with
// "invalid args `KEY` for command `NAME`: …". A key it does not read is
// ignored, so the same wrong value there refuses nothing (or names another
// key). An unknown name answers "Command NAME not found". Commands with no
// arguments cannot be refused and are run, in a throw-away application folder.

import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { COMMANDS, type ArgSpec, type CommandName, type CommandSpec } from "./commandTable";

const cli = process.env.KELSA_OCR_CLI;

// Replaces the running program; checked by the updater's own tests.
const NOT_RUN: readonly CommandName[] = ["install_update"];

// Values of the wrong kind for every kind the program reads: an object is
// refused where a text, number, flag or list is read, `true` where a record is.
const WRONG_VALUES: readonly unknown[] = [{}, true];

type Request = { cmd: string; args: Record<string, unknown> };
type Reply = { ok: boolean; value?: unknown; error?: string };

/**
 * A value of the right kind that names nothing that exists. The text is also
 * a path under a file, which nothing can create: a command whose key went
 * unread and that ran after all writes nowhere.
 */
function placeholder(spec: ArgSpec): unknown {
  switch (spec.replace("?", "") as Exclude<ArgSpec, `${string}?`>) {
    case "string":
      return "/dev/null/probe_missing";
    case "number":
      return 0;
    case "boolean":
      return false;
    case "strings":
      return [];
    case "toc":
      return null;
    case "viewState":
      return {};
  }
}

type Member = CommandSpec[string];
const isRecord = (member: Member): member is Readonly<Record<string, ArgSpec>> =>
  typeof member === "object";

function placeholders(spec: Readonly<Record<string, Member>>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, member] of Object.entries(spec)) {
    out[key] = isRecord(member) ? placeholders(member) : placeholder(member);
  }
  return out;
}

/** One check: the requests sent and what their replies must show. */
interface Probe {
  what: string;
  requests: Request[];
  /** True when some reply shows what the probe looks for. */
  holds: (replies: Reply[]) => boolean;
}

const refusedAt = (name: string, key: string, reason = "") => (reply: Reply) =>
  !reply.ok && (reply.error ?? "").startsWith(`invalid args \`${key}\` for command \`${name}\`: ${reason}`);
const notFound = (name: string) => (reply: Reply) => reply.error === `Command ${name} not found`;

/** Probes of one command's top-level key. */
function keyProbe(name: string, spec: CommandSpec, key: string): Probe {
  return {
    what: `${name}: key \`${key}\``,
    requests: WRONG_VALUES.map((wrong) => ({ cmd: name, args: { ...placeholders(spec), [key]: wrong } })),
    holds: (replies) => replies.some(refusedAt(name, key)),
  };
}

/** Probes of one member of a nested record: the record is refused for the member's kind. */
function memberProbe(name: string, spec: CommandSpec, record: string, member: string): Probe {
  const members = placeholders(spec)[record] as Record<string, unknown>;
  return {
    what: `${name}: key \`${record}.${member}\``,
    requests: WRONG_VALUES.map((wrong) => ({
      cmd: name,
      args: { ...placeholders(spec), [record]: { ...members, [member]: wrong } },
    })),
    holds: (replies) => replies.some(refusedAt(name, record, "invalid type:")),
  };
}

function runProbe(name: string): Probe {
  return {
    what: `${name}: name`,
    requests: [{ cmd: name, args: {} }],
    holds: (replies) => !replies.some(notFound(name)),
  };
}

function tableProbes(): Probe[] {
  const probes: Probe[] = [];
  for (const [name, spec] of Object.entries(COMMANDS) as [CommandName, CommandSpec][]) {
    const keys = Object.keys(spec);
    if (keys.length === 0) {
      if (!NOT_RUN.includes(name)) probes.push(runProbe(name));
      continue;
    }
    for (const key of keys) {
      const member = spec[key];
      probes.push(keyProbe(name, spec, key));
      if (isRecord(member)) {
        for (const inner of Object.keys(member)) probes.push(memberProbe(name, spec, key, inner));
      }
    }
  }
  return probes;
}

/** Runs the requests through one harness process and answers the replies in order. */
function runHarness(binary: string, appDir: string, requests: readonly Request[]): Promise<Reply[]> {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ["--app-dir", appDir], {
      stdio: ["pipe", "pipe", "inherit"],
      env: {
        ...process.env,
        KELSA_OCR_PYTHON: process.env.KELSA_OCR_PYTHON ?? "/usr/bin/python3",
        KELSA_OCR_API_PORT: "0",
        // The updater may read only the loopback test address, never go out.
        KELSA_OCR_UPDATE_URL: "http://127.0.0.1:3035/ocr/downloads/latest.json",
        NO_COLOR: "1",
      },
    });
    let out = "";
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk: string) => (out += chunk));
    child.on("error", reject);
    child.on("close", (code) => {
      const replies = new Map<number, Reply>();
      for (const line of out.split("\n")) {
        if (line.trim() === "") continue;
        const { id, ...reply } = JSON.parse(line) as Reply & { id: number };
        replies.set(id, reply);
      }
      if (code !== 0 || replies.size !== requests.length) {
        reject(new Error(`harness exited ${code} with ${replies.size} of ${requests.length} replies`));
        return;
      }
      resolve(requests.map((_, id) => replies.get(id)!));
    });
    child.stdin.end(requests.map((request, id) => JSON.stringify({ id, ...request }) + "\n").join(""));
  });
}

describe.skipIf(!cli)("the command table against the program's dispatcher", () => {
  let appDir = "";
  beforeAll(() => {
    appDir = mkdtempSync(join(tmpdir(), "kelsa-command-table-"));
  });
  afterAll(() => rmSync(appDir, { recursive: true, force: true }));

  async function failing(probes: readonly Probe[]): Promise<string[]> {
    const replies = await runHarness(cli!, appDir, probes.flatMap((probe) => probe.requests));
    const failures: string[] = [];
    let next = 0;
    for (const probe of probes) {
      const own = replies.slice(next, next + probe.requests.length);
      next += probe.requests.length;
      if (!probe.holds(own)) failures.push(`${probe.what}: ${own.map((r) => r.error ?? "ok").join(" | ")}`);
    }
    return failures;
  }

  it("knows every command name and reads every argument key the page sends", async () => {
    expect(await failing(tableProbes())).toEqual([]);
  }, 60_000);

  // The probes must be able to see a fault: a made-up name, key and record
  // member each fail them.
  it("tells a made-up name, key and record member from real ones", async () => {
    const spec: CommandSpec = { id: "string" };
    const made = await failing([
      runProbe("made_up_command"),
      keyProbe("get_job", { ...spec, madeUpKey: "string" }, "madeUpKey"),
      memberProbe("export_job", { args: { ...COMMANDS.export_job.args, madeUp: "string" } }, "args", "madeUp"),
    ]);
    expect(made.map((failure) => failure.split(":")[0])).toEqual(["made_up_command", "get_job", "export_job"]);
  }, 60_000);
});
