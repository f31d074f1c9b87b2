# The core's sources, one explicit list per folder (no globs: a new file is
# added here by hand). Folders are layers: a folder includes only its own
# headers and those of the folders listed before it (docs/DESIGN.md, "Code
# layout"). base/ is a library of its own beneath the core; the window
# (shell/) and the program's entry (app/) are built by shell/CMakeLists.txt.

set(KELSA_BASE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/base/env.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base/executor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base/host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base/http_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base/json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base/json_fields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base/program_folder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base/text.cpp
)
set(KELSA_STORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/store/account.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/books/book_covers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/books/book_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/books/book_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/books/book_views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/books/books.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/data_folder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/data_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/jobs/job_claims.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/jobs/job_edits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/jobs/job_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/jobs/job_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/jobs/job_paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/jobs/job_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/jobs/job_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/jobs/job_store_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/view_state.cpp
)
set(KELSA_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/engine/build_location.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/engine_reply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/interpreter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/runner/claim.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/runner/finish.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/runner/pages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/runner/render.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/runner/submit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/sidecar.cpp
)
set(KELSA_EXPORT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/export/docx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/export/export.cpp
  ${CMAKE_CURRENT_LIST_DIR}/export/zip.cpp
)
set(KELSA_PRINT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/print/preview.cpp
)
set(KELSA_HTTP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/http/connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/doc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/download.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/form.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/image_body.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/reply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http/socket_io.cpp
)
set(KELSA_STARTUP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/startup/app_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/startup/app_threads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/startup/startup.cpp
)
set(KELSA_NET_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/net/account_login.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/net_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/update.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/update/download.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/update/folders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/update/install.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/update/leftovers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/update/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/update/member_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/update/start_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/update/swap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/update/unpack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/update/user_files.cpp
)
set(KELSA_COMMANDS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/commands/account_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/book_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/command_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/engine_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/export_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/job_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/page_scheme.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/print_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/settings_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/update_commands.cpp
)
set(KELSA_CORE_SOURCES ${KELSA_STORE_SOURCES} ${KELSA_ENGINE_SOURCES} ${KELSA_EXPORT_SOURCES} ${KELSA_PRINT_SOURCES} ${KELSA_HTTP_SOURCES} ${KELSA_STARTUP_SOURCES} ${KELSA_NET_SOURCES} ${KELSA_COMMANDS_SOURCES})

# The foundations: no module of the core above them, nothing of the program's own.
add_library(kelsa_base STATIC ${KELSA_BASE_SOURCES})
target_include_directories(kelsa_base PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kelsa_base PUBLIC fmt::fmt nlohmann_json::nlohmann_json
  OpenSSL::Crypto Threads::Threads)
