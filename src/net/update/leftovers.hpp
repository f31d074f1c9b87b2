// What an installation that was killed left: its downloaded package in the
// temporary folder, and its staging folder beside the install. Only folders
// of the names the updater makes, of this user, that no live installation
// holds.
#pragma once

#include <filesystem>

namespace update {

// The private folders of downloads that no live installation holds: the
// saved package of one that was killed.
void clean_temp_leftovers(const std::filesystem::path& temp_dir);

// Ends what a killed installation left beside the install `target` in
// `parent`, with the install's lock held: a staging folder is removed,
// unless the swap had taken place, when its copy is the one replaced and
// becomes the backup; the user's files carried into a new copy that was
// never swapped in go back first.
void clean_staging_leftovers(const std::filesystem::path& parent, const std::filesystem::path& target);

}  // namespace update
