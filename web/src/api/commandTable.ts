// The program commands the page sends: every name, and under each name the
// argument keys with the kind of value each carries. The command client
// (commands.ts) sends through `call`, whose arguments are checked against this
// table when the page is compiled, and the command-table check runs every entry
// through the program's command-line harness, so a name or key renamed on one
// side only fails the run instead of failing in the window.
//
// The window's own operations (`shell:` names in shell.ts) are not program
// commands and are not listed here.

import { invoke } from "./bridge";

/** The kind of value the program reads under one key. */
export type ArgKind = "string" | "number" | "boolean" | "strings" | "toc" | "viewState";

/**
 * A key's kind; with a trailing "?" the page may leave the key out (the
 * catalogue update sends only the members it was given).
 */
export type ArgSpec = ArgKind | `${ArgKind}?`;

/** A command's arguments: a kind per key, or a nested record (the `args` object). */
export type CommandSpec = Readonly<Record<string, ArgSpec | Readonly<Record<string, ArgSpec>>>>;

export const COMMANDS = {
  // Settings and application information
  app_info: {},
  set_locale: { locale: "string" },
  set_max_pages: { maxPages: "number" },
  set_engine_mode: { mode: "string" },
  set_data_dir: { path: "string" },
  reset_data_dir: {},
  get_view_state: {},
  set_view_state: { state: "viewState" },

  // Engine
  engine_ping: {},
  engine_status: {},

  // Jobs
  submit_job: { args: { path: "string", name: "string", mode: "string" } },
  list_jobs: {},
  get_job: { id: "string" },
  poll_job: { id: "string", version: "number" },
  cancel_job: { id: "string" },
  retry_job: { id: "string" },
  retry_page: { id: "string", index: "number" },
  delete_job: { id: "string" },
  save_page_text: { id: "string", page: "number", text: "string" },
  save_block: { id: "string", page: "number", block: "string", text: "string" },
  page_image: { id: "string", index: "number" },
  export_job: { args: { id: "string", format: "string", path: "string" } },
  export_job_ebook: { args: { id: "string", format: "string", path: "string", title: "string" } },

  // Books
  list_books: { includeArchived: "boolean" },
  create_book: { title: "string", mode: "string" },
  rename_book: { id: "string", title: "string" },
  update_book_catalog: {
    args: {
      id: "string",
      author: "string?",
      publisher: "string?",
      publishedAt: "string?",
      language: "string?",
    },
  },
  save_book_toc: { id: "string", toc: "toc" },
  set_book_cover: { id: "string", path: "string" },
  clear_book_cover: { id: "string" },
  book_cover: { id: "string" },
  archive_book: { id: "string", archived: "boolean" },
  delete_book: { id: "string" },
  attach_jobs: { id: "string", jobIds: "strings" },
  detach_book_job: { id: "string", jobId: "string" },
  reorder_book: { id: "string", jobIds: "strings" },
  preview_book: { id: "string" },
  review_book: { id: "string" },
  export_book: { args: { id: "string", format: "string", path: "string", partial: "boolean" } },

  // Account
  account_status: {},
  save_desktop_key: { key: "string", apiUrl: "string" },
  login_desktop_account: { email: "string", password: "string", apiUrl: "string" },
  clear_desktop_key: {},
  begin_web_pairing: {},

  // Updater
  check_update: {},
  install_update: {},
  cancel_update: {},

  // Pecha printing
  pecha_font: {},
  save_and_open_html: { path: "string", html: "string" },
} as const satisfies Readonly<Record<string, CommandSpec>>;

export type CommandName = keyof typeof COMMANDS;

type Optional<S> = S extends `${string}?` ? true : false;

/** The argument object of a spec: exactly its keys, the "?" ones optional. */
type ArgsOf<S> = {
  -readonly [K in keyof S as Optional<S[K]> extends true ? never : K]: ValueOf<S[K]>;
} & {
  -readonly [K in keyof S as Optional<S[K]> extends true ? K : never]?: ValueOf<S[K]>;
};
type ValueOf<S> = S extends string ? unknown : ArgsOf<S>;

/** What `call` accepts for one command: its table keys and no others. */
export type CommandArgs<N extends CommandName> = ArgsOf<(typeof COMMANDS)[N]>;

/**
 * Sends one program command. The reply's type comes from the caller's
 * declared return type; the name and the argument keys from the table.
 */
export function call<T, N extends CommandName = CommandName>(
  name: N,
  args: CommandArgs<N>,
): Promise<T> {
  return invoke<T>(name, args as Record<string, unknown>);
}
