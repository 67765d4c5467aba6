#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace models {

// A file attached to a case: its bytes are an object in storage, this row describes them.
struct Document {
  core::Uuid id;
  core::Uuid tenant_id;
  core::Uuid case_id;
  std::string title;
  std::optional<std::string> doc_type;
  std::optional<std::string> file_path;  // the object's path in the bucket
  std::optional<std::int64_t> file_size;
  std::optional<std::string> mime_type;
  core::json::Raw ai_extracted;
  std::optional<core::Uuid> uploaded_by;
  core::Timestamp created_at;
  core::Timestamp updated_at;

  static constexpr auto Fields() {
    using core::json::F;
    using core::json::kOmitEmpty;
    return std::tuple{F("id", &Document::id),
                      F("tenant_id", &Document::tenant_id),
                      F("case_id", &Document::case_id),
                      F("title", &Document::title),
                      F("doc_type", &Document::doc_type, kOmitEmpty),
                      F("file_path", &Document::file_path, kOmitEmpty),
                      F("file_size", &Document::file_size, kOmitEmpty),
                      F("mime_type", &Document::mime_type, kOmitEmpty),
                      F("ai_extracted", &Document::ai_extracted, kOmitEmpty),
                      F("uploaded_by", &Document::uploaded_by, kOmitEmpty),
                      F("created_at", &Document::created_at),
                      F("updated_at", &Document::updated_at)};
  }
};

}  // namespace models
