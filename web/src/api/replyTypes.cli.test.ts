// The reply-type check: the page's reply types (types.ts, as each function of
// commands.ts declares its answer) against what the program really answers.
// The command client runs here over the program's command-line harness, the
// same dispatcher as the window, through a job that the real engine
// recognises and a book made of it; each reply is compared with the shape the
// TypeScript compiler gives the function's declared answer: every member the
// type requires is there, every member sent is declared, and each value has
// the declared kind. So a member renamed in the program or in types.ts alone
// fails the run. CTest runs this file with KELSA_OCR_CLI naming the built
// harness; a plain `npm test` skips it.

import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";
import ts from "typescript";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { CommandError, setBridge, type Bridge } from "./bridge";
import * as commands from "./commands";
import type { JobPoll } from "./types";

const cli = process.env.KELSA_OCR_CLI;
const here = dirname(fileURLToPath(import.meta.url));

/** What a reply may hold, as the TypeScript compiler sees a declared type. */
type Shape =
  | { kind: "any" | "string" | "number" | "boolean" | "null" }
  | { kind: "enum"; values: readonly string[] }
  | { kind: "nullable"; inner: Shape }
  | { kind: "array"; element: Shape }
  | { kind: "record"; value: Shape }
  | { kind: "object"; members: ReadonlyMap<string, { optional: boolean; shape: Shape }>; open: boolean }
  | { kind: "oneOf"; options: readonly Shape[] };

const ANY: Shape = { kind: "any" };

function describeType(checker: ts.TypeChecker, type: ts.Type, depth = 0): Shape {
  const f = ts.TypeFlags;
  if (depth > 16 || type.flags & (f.Any | f.Unknown)) return ANY;
  if (type.isUnion()) {
    const parts = type.types.filter((t) => !(t.flags & (f.Null | f.Undefined)));
    const nullable = parts.length !== type.types.length;
    let inner: Shape;
    if (parts.every((t) => t.isStringLiteral())) {
      inner = { kind: "enum", values: parts.map((t) => (t as ts.StringLiteralType).value) };
    } else if (parts.every((t) => t.flags & f.BooleanLiteral)) {
      inner = { kind: "boolean" };
    } else if (parts.length === 1) {
      inner = describeType(checker, parts[0], depth + 1);
    } else {
      inner = { kind: "oneOf", options: parts.map((t) => describeType(checker, t, depth + 1)) };
    }
    return nullable ? { kind: "nullable", inner } : inner;
  }
  if (type.flags & f.Null) return { kind: "null" };
  if (type.isStringLiteral()) return { kind: "enum", values: [type.value] };
  if (type.flags & f.StringLike) return { kind: "string" };
  if (type.flags & f.NumberLike) return { kind: "number" };
  if (type.flags & f.BooleanLike) return { kind: "boolean" };
  if (checker.isArrayType(type)) {
    return { kind: "array", element: describeType(checker, checker.getTypeArguments(type as ts.TypeReference)[0], depth + 1) };
  }
  const index = checker.getIndexInfoOfType(type, ts.IndexKind.String);
  const properties = checker.getPropertiesOfType(type);
  if (index && properties.length === 0) return { kind: "record", value: describeType(checker, index.type, depth + 1) };
  const members = new Map<string, { optional: boolean; shape: Shape }>();
  for (const property of properties) {
    members.set(property.name, {
      optional: (property.flags & ts.SymbolFlags.Optional) !== 0,
      shape: describeType(checker, checker.getTypeOfSymbol(property), depth + 1),
    });
  }
  return { kind: "object", members, open: index !== undefined };
}

/** Each exported function of commands.ts: the shape of the value its promise declares. */
function declaredReplies(): Map<string, Shape> {
  const configPath = join(here, "..", "..", "tsconfig.app.json");
  const config = ts.readConfigFile(configPath, (path) => ts.sys.readFile(path));
  const parsed = ts.parseJsonConfigFileContent(config.config, ts.sys, dirname(configPath));
  const file = join(here, "commands.ts");
  const program = ts.createProgram([file], { ...parsed.options, types: [], noEmit: true });
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(file)!;
  const replies = new Map<string, Shape>();
  for (const symbol of checker.getExportsOfModule(checker.getSymbolAtLocation(source)!)) {
    const type = checker.getTypeOfSymbol(symbol);
    const signature = type.getCallSignatures()[0];
    if (!signature) continue;
    const answer = checker.getAwaitedType(signature.getReturnType());
    if (answer) replies.set(symbol.name, describeType(checker, answer));
  }
  return replies;
}

/** Where `value` departs from `shape`, one text per departure, each led by its path. */
function departures(value: unknown, shape: Shape, path: string): string[] {
  const kindOf = (v: unknown) => (v === null ? "null" : Array.isArray(v) ? "array" : typeof v);
  const wrong = (expected: string) => [`${path}: ${expected} expected, ${JSON.stringify(value)?.slice(0, 60)} sent`];
  switch (shape.kind) {
    case "any":
      return [];
    case "string":
    case "number":
    case "boolean":
    case "null":
      return kindOf(value) === shape.kind ? [] : wrong(shape.kind);
    case "enum":
      return typeof value === "string" && shape.values.includes(value) ? [] : wrong(`one of ${shape.values.join("|")}`);
    case "nullable":
      return value === null ? [] : departures(value, shape.inner, path);
    case "array":
      return Array.isArray(value) ? value.flatMap((item, i) => departures(item, shape.element, `${path}[${i}]`)) : wrong("a list");
    case "record":
      return kindOf(value) === "object"
        ? Object.entries(value as object).flatMap(([k, v]) => departures(v, shape.value, `${path}.${k}`))
        : wrong("a record");
    case "object": {
      if (kindOf(value) !== "object") return wrong("an object");
      const sent = value as Record<string, unknown>;
      const found: string[] = [];
      for (const [key, member] of shape.members) {
        if (!(key in sent)) {
          if (!member.optional) found.push(`${path}.${key}: declared, not sent`);
        } else {
          found.push(...departures(sent[key], member.shape, `${path}.${key}`));
        }
      }
      if (!shape.open) {
        for (const key of Object.keys(sent)) if (!shape.members.has(key)) found.push(`${path}.${key}: sent, not declared`);
      }
      return found;
    }
    case "oneOf": {
      const each = shape.options.map((option) => departures(value, option, path));
      return each.some((d) => d.length === 0) ? [] : each.reduce((a, b) => (b.length < a.length ? b : a));
    }
  }
}

/** The harness as the page's bridge: one process, one request line per call, replies matched by id. */
class HarnessBridge implements Bridge {
  private child: ChildProcessWithoutNullStreams;
  private pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  private next = 0;
  private buffered = "";

  constructor(binary: string, appDir: string) {
    this.child = spawn(binary, ["--app-dir", appDir], {
      env: {
        ...process.env,
        KELSA_OCR_PYTHON: process.env.KELSA_OCR_PYTHON ?? "/usr/bin/python3",
        KELSA_OCR_API_PORT: "0",
        KELSA_OCR_UPDATE_URL: "http://127.0.0.1:3035/ocr/downloads/latest.json",
        NO_COLOR: "1",
      },
    });
    this.child.stderr.resume();
    this.child.stdout.setEncoding("utf8");
    this.child.stdout.on("data", (chunk: string) => {
      this.buffered += chunk;
      let end;
      while ((end = this.buffered.indexOf("\n")) >= 0) {
        const line = this.buffered.slice(0, end);
        this.buffered = this.buffered.slice(end + 1);
        if (line.trim() === "") continue;
        const { id, ok, value, error } = JSON.parse(line) as { id: number; ok: boolean; value?: unknown; error?: string };
        const waiter = this.pending.get(id);
        this.pending.delete(id);
        if (ok) waiter?.resolve(value);
        else waiter?.reject(new CommandError(error ?? ""));
      }
    });
    this.child.on("close", (code) => {
      for (const waiter of this.pending.values()) waiter.reject(new Error(`harness exited ${code}`));
      this.pending.clear();
    });
  }

  invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.stdin.write(JSON.stringify({ id, cmd: name, args }) + "\n");
    });
  }

  listen(): () => void {
    return () => {};
  }

  close(): Promise<void> {
    return new Promise((resolve) => {
      if (this.child.exitCode !== null) return resolve();
      this.child.on("close", () => resolve());
      this.child.stdin.end();
    });
  }
}

/** A small greyscale PNG: a white leaf with three dark bars where lines would be. */
function leafPng(width = 600, height = 240): Buffer {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes: Buffer) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type: string, data: Buffer) => {
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 0; // greyscale
  const rows = Buffer.alloc((width + 1) * height, 255);
  for (let y = 0; y < height; y++) {
    rows[y * (width + 1)] = 0; // no filter
    // Three lines of dashes: letters' ink, not solid bars, which the engine takes for pictures.
    if (y % 70 >= 30 && y % 70 < 50) {
      for (let x = 41; x < width - 40; x += 20) rows.fill(20, y * (width + 1) + 1 + x, y * (width + 1) + 1 + x + 12);
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

/**
 * The update server the harness is pointed at (127.0.0.1:3035), offering an
 * older version than this one. Other tests serve on the same port for a
 * moment: the port is waited for.
 */
async function serveUpdateManifest(): Promise<Server> {
  const manifest = JSON.stringify({ version: "0.0.1", notes: "ཞིབ་ཆ།", packages: {} });
  const deadline = Date.now() + 120_000;
  for (;;) {
    const server = createServer((request, response) => {
      const found = request.url === "/ocr/downloads/latest.json";
      response.writeHead(found ? 200 : 404, { "Content-Type": "application/json" });
      response.end(found ? manifest : "");
    });
    const listening = await new Promise<boolean>((resolve) => {
      server.once("error", () => resolve(false));
      server.listen(3035, "127.0.0.1", () => resolve(true));
    });
    if (listening) return server;
    if (Date.now() > deadline) throw new Error("port 3035 stayed taken");
    await new Promise((r) => setTimeout(r, 200));
  }
}

/**
 * Commands whose answer this run cannot ask for, each with why: their
 * replies are compared where they can be made.
 */
const NOT_ASKED: Readonly<Record<string, string>> = {
  // Installs a downloaded package over the running program and restarts it
  // (the package_update test runs it against a built package).
  installUpdate: "replaces the running program",
  // Signs in at the account service on the internet (apiUrl is always null).
  loginDesktopAccount: "needs the account service",
};

type Commands = typeof commands;
type Name = { [K in keyof Commands]: Commands[K] extends (...args: never[]) => Promise<unknown> ? K : never }[keyof Commands];

describe.skipIf(!cli)("the page's reply types against the program's replies", () => {
  let root = "";
  let bridge: HarnessBridge;
  let replies: Map<string, Shape>;
  const found: string[] = [];
  const asked = new Set<string>();

  /** Calls one function of the command client and compares its answer with its declared type. */
  async function ask<N extends Name>(name: N, ...args: Parameters<Commands[N]>): Promise<Awaited<ReturnType<Commands[N]>>> {
    const value = await (commands[name] as (...a: unknown[]) => Promise<unknown>)(...args);
    const shape = replies.get(name);
    if (!shape) throw new Error(`no declared answer for ${name}`);
    asked.add(name);
    found.push(...departures(value, shape, name));
    return value as Awaited<ReturnType<Commands[N]>>;
  }

  /**
   * Follows the job as the page does until the engine has read it: a running
   * job answers deltas, a finished one the whole record.
   */
  async function recognised(id: string): Promise<JobPoll> {
    let poll = await ask("pollJob", id, null);
    for (;;) {
      const record = "job" in poll ? poll.job : null;
      if (record && record.state !== "queued" && record.state !== "running") break;
      await new Promise((r) => setTimeout(r, 200));
      poll = await ask("pollJob", id, "delta" in poll ? null : poll.version);
    }
    expect("job" in poll && poll.job?.state).toBe("done");
    return poll;
  }

  beforeAll(() => {
    root = mkdtempSync(join(tmpdir(), "kelsa-reply-types-"));
    replies = declaredReplies();
    bridge = new HarnessBridge(cli!, join(root, "app"));
  }, 120_000);
  // After the shared set-up, which puts the window's bridge back before each test.
  beforeEach(() => {
    setBridge(bridge);
  });
  afterAll(async () => {
    await bridge?.close();
    rmSync(root, { recursive: true, force: true });
  });

  it("answers every command the page calls with the members its types declare", async () => {
    const info = await ask("appInfo");
    await ask("setLocale", info.locale);
    await ask("setMaxPages", info.maxPages);
    await ask("setEngineMode", info.engineMode);
    // The active folder, and back to the default one it already is: both answer at once.
    await ask("setDataDir", info.dataDir);
    await ask("resetDataDir");
    const view = await ask("getViewState");
    await ask("setViewState", { splits: { row: 0.5, column: null }, sidebarFolded: view.sidebarFolded });
    await ask("enginePing");
    await ask("engineStatus");
    await ask("accountStatus");
    await ask("saveDesktopKey", `kelsa_ocr_desk_${"0123456789abcdef".repeat(2)}`);
    await ask("clearDesktopKey");
    await ask("beginWebPairing");
    await ask("pechaFont");
    await ask("saveAndOpenHtml", join(root, "pecha.html"), "<p>བོད་</p>");
    const updates = await serveUpdateManifest();
    try {
      await ask("checkUpdate");
    } finally {
      await new Promise((r) => updates.close(r));
    }
    await ask("cancelUpdate");

    const leaf = join(root, "leaf.png");
    writeFileSync(leaf, leafPng());
    const job = await ask("submitJob", leaf, "tibetan");
    let poll = await recognised(job.id);
    await ask("pollJob", job.id, poll.version);
    await ask("listJobs");
    const record = await ask("getJob", job.id);
    await ask("pageImage", job.id, 1);
    const blocks = Array.isArray(record.pages[0].lines) ? (record.pages[0].lines as { id?: unknown }[]) : [];
    const block = blocks.find((b) => typeof b?.id === "string");
    expect(block, "a block of the recognised page").toBeDefined();
    // A line first: once the page is saved whole in other lines, a line edit is refused.
    await ask("saveBlock", job.id, 1, block!.id as string, "ཀ་");
    await ask("savePageText", job.id, 1, "ཀ་ཁ་ག་");
    await ask("retryPage", job.id, 1);
    poll = await recognised(job.id);
    await ask("retryJob", job.id);
    await recognised(job.id);
    await ask("cancelJob", job.id);
    await ask("exportJob", job.id, "txt", join(root, "leaf.txt"));
    await ask("exportJobEbook", job.id, "epub", join(root, "leaf.epub"));

    const book = await ask("createBook", "དཔེ་ཆ།", "tibetan");
    await ask("renameBook", book.id, "དཔེ་ཆ་གསར་པ།");
    await ask("attachJobs", book.id, [job.id]);
    await ask("reorderBook", book.id, [job.id]);
    await ask("updateBookCatalog", book.id, { author: "མཁས་པ།", language: "bo" });
    await ask("saveBookToc", book.id, [{ title: "དང་པོ།", level: 1, pageNumber: 1 }]);
    await ask("setBookCover", book.id, leaf);
    await ask("bookCover", book.id);
    await ask("clearBookCover", book.id);
    await ask("previewBook", book.id);
    await ask("reviewBook", book.id);
    await ask("exportBook", book.id, "md", join(root, "book.md"));
    await ask("archiveBook", book.id, true);
    await ask("listBooks", true);
    await ask("detachBookJob", book.id, job.id);
    await ask("deleteBook", book.id);
    await ask("deleteJob", job.id);

    expect(found).toEqual([]);
    const unasked = [...replies.keys()].filter((name) => !asked.has(name) && !(name in NOT_ASKED));
    expect(unasked, "commands whose reply was not compared").toEqual([]);
  }, 600_000);

  // The comparison must be able to see a fault: a renamed member, one left
  // out of the type and a value of another kind each show.
  it("tells a renamed, an undeclared and a mistyped member", async () => {
    const info = await ask("appInfo");
    const shape = replies.get("appInfo")!;
    const { version, ...rest } = info;
    const made = departures({ ...rest, versionName: version, jobsDir: 7 }, shape, "appInfo");
    expect(made.sort()).toEqual([
      "appInfo.jobsDir: string expected, 7 sent",
      "appInfo.version: declared, not sent",
      "appInfo.versionName: sent, not declared",
    ]);
  }, 60_000);
});
