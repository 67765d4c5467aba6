#include "services/reference_version.hpp"

#include "db/record.hpp"

namespace services {
namespace {

struct DbVersion {
  std::int64_t version = 0;
  static constexpr auto Fields() {
    using T = DbVersion;
    return std::tuple{TARVO_FIELD(version)};
  }
};

const db::Query kReferenceDataVersion{"reference_data_version",
                                      db::Select<DbVersion>("FROM reference_data_version")};

ReferenceDataVersion::Source PoolSource(std::shared_ptr<db::Pool> pool) {
  return [pool = std::move(pool)]() -> core::Result<std::int64_t> {
    auto row = db::QueryOne<DbVersion>(*pool, kReferenceDataVersion);
    if (!row) return core::Fail(row.error().Wrap("reading the reference data version"));
    if (!*row) return core::Fail(core::ErrorKind::kInternal, "no reference data version row");
    return (*row)->version;
  };
}

}  // namespace

ReferenceDataVersion::ReferenceDataVersion(std::shared_ptr<db::Pool> pool)
    : source_(PoolSource(std::move(pool))) {}

ReferenceDataVersion::ReferenceDataVersion(Source source) : source_(std::move(source)) {}

void ReferenceDataVersion::OnChange(std::function<void()> drop) {
  std::lock_guard lock(mu_);
  drops_.push_back(std::move(drop));
}

core::Status ReferenceDataVersion::Check() {
  std::lock_guard lock(mu_);
  auto version = source_();
  std::optional<std::int64_t> now;
  if (version) now = *version;
  if (!now || now != seen_) {
    for (const auto& drop : drops_) drop();
  }
  seen_ = now;
  if (!version) return core::Fail(version.error());
  return {};
}

}  // namespace services
