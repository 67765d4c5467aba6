#include "services/schema_loader.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/log.hpp"
#include "db/record.hpp"

namespace services {
namespace {

using core::ErrorKind;

// A session lock, held across the scripts (each commits on its own).
const db::Query kLock{"lock_schema_load",
                      "SELECT pg_advisory_lock(hashtextextended('schema-load', 0))"};
const db::Query kUnlock{"unlock_schema_load",
                        "SELECT pg_advisory_unlock(hashtextextended('schema-load', 0))"};
const db::Query kSchemaPresent{"schema_present",
                               "SELECT count(*) FROM pg_namespace WHERE nspname = 'tarvo'"};

core::Result<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(ErrorKind::kInvalid, "cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return core::Fail(ErrorKind::kInvalid, "cannot read " + path.string());
  return text.str();
}

// A script that failed inside its own transaction leaves the session in it.
core::Status RunFile(db::Conn& conn, const std::filesystem::path& path, std::string_view before,
                     std::string_view after) {
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  std::string script(before);
  script += *text;
  script += after;
  if (auto ran = conn.RunScript(script); !ran) {
    (void)conn.RunScript("ROLLBACK");
    return core::Fail(ran.error().Wrap("loading " + path.filename().string()));
  }
  return {};
}

core::Status LoadLocked(db::Conn& conn, const std::filesystem::path& dir,
                        const std::vector<std::filesystem::path>& seeds) {
  auto present = db::Run(conn, kSchemaPresent);
  if (!present) return core::Fail(present.error().Wrap("looking for the schema"));
  if (present->Text(0, 0) == "0") {
    if (auto loaded = RunFile(conn, dir / "schema.sql", "BEGIN;\n", "\nCOMMIT;\n"); !loaded) {
      return loaded;
    }
    core::log::Info("schema loaded", {{"file", (dir / "schema.sql").string()}});
  } else {
    core::log::Info("schema present: not loaded again");
  }
  for (const auto& seed : seeds) {
    if (auto loaded = RunFile(conn, seed, "", ""); !loaded) return loaded;
    core::log::Info("seed loaded", {{"file", seed.string()}});
  }
  return {};
}

}  // namespace

core::Status LoadSchema(db::Pool& pool, const std::string& dir_name) {
  const std::filesystem::path dir(dir_name);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dir / "schema.sql", ec)) {
    return core::Fail(ErrorKind::kInvalid, "no schema.sql in " + dir_name);
  }
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "seed", ec)) {
    if (entry.is_regular_file() && entry.path().extension() == ".sql") {
      seeds.push_back(entry.path());
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return core::Fail(ErrorKind::kInvalid, "cannot list " + (dir / "seed").string());
  }
  std::sort(seeds.begin(), seeds.end());

  auto conn = pool.Acquire();
  if (!conn) return core::Fail(conn.error().Wrap("loading the schema"));
  if (auto locked = db::Run(*conn, kLock); !locked) {
    return core::Fail(locked.error().Wrap("waiting for another schema load"));
  }
  auto done = LoadLocked(*conn, dir, seeds);
  (void)db::Run(*conn, kUnlock);
  return done;
}

}  // namespace services
