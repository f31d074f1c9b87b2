// The updater's own folders, made fresh: a link planted at one of their
// names is never followed.
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "commands/update_commands.hpp"
#include "net/update.hpp"
#include "support/update_world.hpp"

namespace fs = std::filesystem;

using namespace testing_support;

// Runs a whole installation while both of the updater's folder names are taken by symbolic links
// to folders that hold a file. The new program must be in place afterwards and the link targets
// must be as they were, so a clean-up or an unpacking that went through a link would show.
TEST(UpdateInstall, LinksPlantedAtTheUpdaterFoldersAreNeverFollowed) {
  UpdateServer s;
  InstallWorld w;
  TempDir victims;
  for (const char* name : {"kelsa-ocr-update", "kelsa-ocr-update-mount"}) {
    write_file(victims.path / name / "precious", "keep me");
    fs::create_symlink(victims.path / name, w.plan.temp_dir / name);
  }
  std::string package = craft_package(good_members());
  s.set_manifest(manifest("0.2.0", sha256_hex(package)));
  s.package = [&](const FakeRequest&, const Write& write) { write(FakeWebServer::reply("200 OK", package)); };
  RecordingHost& host = lasting_host();
  auto r = commands::install_update_with(commands::Context{nullptr, &host}, w.plan);
  EXPECT_TRUE(r.ok) << r.body;
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "new program");
  for (const char* name : {"kelsa-ocr-update", "kelsa-ocr-update-mount"}) {
    // The snapshot holds mode and content by name, so an added file or a changed permission fails
    // too.
    EXPECT_EQ(snapshot(victims.path / name), (std::map<std::string, std::string>{{"precious", "100644 keep me"}}))
        << name;
  }
}
