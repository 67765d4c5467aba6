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
    using core::json::kOmitEmpty;
    using T = Document;
    return std::tuple{TARVO_FIELD(id),
                      TARVO_FIELD(tenant_id),
                      TARVO_FIELD(case_id),
                      TARVO_FIELD(title),
                      TARVO_FIELD(doc_type, kOmitEmpty),
                      TARVO_FIELD(file_path, kOmitEmpty),
                      TARVO_FIELD(file_size, kOmitEmpty),
                      TARVO_FIELD(mime_type, kOmitEmpty),
                      TARVO_FIELD(ai_extracted, kOmitEmpty),
                      TARVO_FIELD(uploaded_by, kOmitEmpty),
                      TARVO_FIELD(created_at),
                      TARVO_FIELD(updated_at)};
  }
};

}  // namespace models
