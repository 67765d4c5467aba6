// Documents over real HTTP: multipart uploads streamed to storage, streamed downloads,
// metadata and deletion, against the local file backend (the shared server) and against a
// storage service fake of our own that records what it received.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "clients/storage.hpp"
#include "core/text.hpp"
#include "support/api.hpp"
#include "support/http_client.hpp"
#include "support/http_peer.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Api;
using testsupport::At;
using testsupport::ErrorBody;
using testsupport::HttpPeer;
using testsupport::PeerReply;
using testsupport::PeerRequest;
using testsupport::Scalar;
using testsupport::ServerProcess;
using testsupport::Text;
using testsupport::User;

constexpr std::string_view kBoundary = "tarvo-form-7MA4YWxkTrZu0gW";
constexpr std::string_view kBadForm = "file too large or invalid multipart form";
constexpr std::string_view kObjects = "/storage/v1/object/ordavel-documents";
constexpr std::uint64_t kMaxUpload = 52'428'800;

struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> type;
  std::string content;
};

std::string PartHead(const Part& p) {
  std::string out =
      "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
  if (p.filename) out += "; filename=\"" + *p.filename + "\"";
  out += "\r\n";
  if (p.type) out += "Content-Type: " + *p.type + "\r\n";
  return out + "\r\n";
}

std::string Form(const std::vector<Part>& parts) {
  std::string out;
  for (const auto& p : parts) out += PartHead(p) + p.content + "\r\n";
  return out + "--" + std::string(kBoundary) + "--\r\n";
}

bool IsNull(const core::json::Node& n) { return n.kind == core::json::Node::Kind::kNull; }

std::string FormType() { return "multipart/form-data; boundary=" + std::string(kBoundary); }

// The bytes of the large files: the same at every offset, whatever the pieces.
char PatternByte(std::uint64_t off) { return static_cast<char>((off * 131 + off / 4093) & 0xff); }
void FillPattern(std::uint64_t off, char* buf, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) buf[i] = PatternByte(off + i);
}
std::uint64_t PatternHash(std::uint64_t size) {
  std::string buf(1 << 20, '\0');
  std::uint64_t h = testsupport::BodyHash({});
  for (std::uint64_t off = 0; off < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - off));
    FillPattern(off, buf.data(), n);
    h = testsupport::BodyHash(std::string_view(buf.data(), n), h);
    off += n;
  }
  return h;
}

// The storage service as the server calls it: keeps uploaded objects by their path as sent
// and answers downloads and deletions. `script` answers first when it gives a reply.
class StorageFake {
 public:
  struct Object {
    std::string content_type;
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
    std::string body;  // whole when small; large objects are the pattern
  };
  static constexpr std::size_t kKept = 1 << 20;

  StorageFake() : peer_([this](const PeerRequest& r) { return Answer(r); }) {
    peer_.KeepBodyBytes(kKept);
  }

  std::string Url() const { return peer_.Url(""); }
  HttpPeer& peer() { return peer_; }
  std::vector<PeerRequest> Requests() const { return peer_.Requests(); }
  std::optional<Object> Find(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = objects_.find(clients::EncodeObjectPath(path));
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t CountUnder(const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [k, v] : objects_) n += k.starts_with(clients::EncodeObjectPath(prefix));
    return n;
  }
  void Script(std::function<std::optional<PeerReply>(const PeerRequest&)> s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }

 private:
  PeerReply Answer(const PeerRequest& r) {
    std::lock_guard lock(mu_);
    if (script_) {
      if (auto reply = script_(r)) return *reply;
    }
    std::string prefix = std::string(kObjects) + "/";
    if (r.method == "POST" && r.target.starts_with(prefix)) {
      objects_[r.target.substr(prefix.size())] =
          Object{r.Header("Content-Type"), r.body_size, r.body_hash, r.body};
      return {200, {{"Content-Type", "application/json"}}, R"({"Key":"stored"})"};
    }
    if (r.method == "GET" && r.target.starts_with(prefix)) {
      auto it = objects_.find(r.target.substr(prefix.size()));
      if (it == objects_.end()) return {404, {}, R"({"error":"not_found"})"};
      const Object& o = it->second;
      PeerReply reply{200, {{"Content-Type", o.content_type}}, o.body};
      if (o.size > kKept) {
        reply.fill = FillPattern;
        reply.body_length = o.size;
      }
      return reply;
    }
    if (r.method == "DELETE" && r.target == kObjects) {
      auto body = core::json::ParseText(r.body);
      if (body) {
        for (const auto& p : At(*body, "prefixes").items) {
          objects_.erase(clients::EncodeObjectPath(Text(p)));
        }
      }
      return {200, {{"Content-Type", "application/json"}}, "[]"};
    }
    return {400, {}, "unexpected call"};
  }

  mutable std::mutex mu_;
  std::map<std::string, Object> objects_;
  std::function<std::optional<PeerReply>(const PeerRequest&)> script_;
  HttpPeer peer_;
};

// Under AddressSanitizer freed blocks wait in a quarantine, which the memory test would read
// as growth; other builds ignore the variable.
void WithoutQuarantine(ServerProcess::Env& env) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] =
      std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}

// A server whose documents go to a storage fake.
struct RestBackend {
  StorageFake storage;
  std::unique_ptr<ServerProcess> server;

  explicit RestBackend(ServerProcess::Env extra = {}) {
    auto env = Api::BaseEnv();
    env["SUPABASE_URL"] = storage.Url();
    env["SUPABASE_SERVICE_KEY"] = "service-key-for-tests";
    WithoutQuarantine(env);
    for (auto& [k, v] : extra) env[k] = v;
    server = ServerProcess::Start(env);
  }
  // Storage slots enough for one user's ten transfers at once (a user holds a quarter).
  static RestBackend& Shared() {
    static auto* b = new RestBackend(ServerProcess::Env{{"BULKHEAD_STORAGE", "40"}});
    return *b;
  }
};

testsupport::Response Call(int port, std::string_view method, std::string_view target,
                           const User& u, std::string_view body = {},
                           std::map<std::string, std::string> headers = {}) {
  headers["Authorization"] = "Bearer " + u.token;
  return Api::CallPort(port, method, target, std::move(headers), body);
}

testsupport::Response Upload(int port, const User& u, const core::Uuid& case_id,
                             const std::string& form, std::string_view query = {}) {
  return Call(port, "POST", "/api/cases/" + case_id.ToString() + "/documents" + std::string(query),
              u, form, {{"Content-Type", FormType()}});
}

std::string FileForm(std::string_view name, std::string_view content,
                     std::string_view type = "application/pdf") {
  return Form({{"file", std::string(name), std::string(type), std::string(content)}});
}

std::string DocumentRow(const std::string& id) {
  return Scalar("SELECT row_to_json(d)::text FROM documents d WHERE id = $1::uuid",
                db::MakeParams(id));
}
std::string CountDocuments(const core::Uuid& case_id) {
  return Scalar("SELECT count(*)::text FROM documents WHERE case_id = $1", db::MakeParams(case_id));
}

// Regular files below the local backend's folder for a case (temporary files included).
std::vector<std::string> LocalFiles(const core::Uuid& tenant, const core::Uuid& case_id) {
  std::vector<std::string> out;
  auto dir = std::filesystem::path(testsupport::StorageDir()) / "ordavel-documents" /
             tenant.ToString() / case_id.ToString();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

// Waits until the server has logged the request line of a path holding text.
bool WaitForRequestLine(ServerProcess& p, const std::string& text) {
  return p.WaitForLine("\"path\":\"/api/cases/" + text, 10s);
}

TEST(Documents, UploadStoresTheObjectAndTheRowAsSent) {
  auto& rest = RestBackend::Shared();
  int port = rest.server->port();
  auto firm = testsupport::NewFirm("Upload Firm");
  auto case_id = testsupport::InsertCase(firm.tenant);

  // Title from the file name; the object request exactly as the storage service takes it.
  auto r = Upload(port, firm.owner, case_id, FileForm("Klageschrift.pdf", "%PDF-1.7 body"));
  ASSERT_EQ(r.status, 201) << r.body;
  auto doc = r.Json();
  std::string id = Text(At(doc, "id"));
  // The object is named by the document and the name's extension.
  std::string path = firm.tenant.ToString() + "/" + case_id.ToString() + "/" + id + ".pdf";
  EXPECT_EQ(Text(At(doc, "title")), "Klageschrift.pdf");
  EXPECT_EQ(Text(At(doc, "file_path")), path);
  EXPECT_EQ(Text(At(doc, "file_size")), "13");
  EXPECT_EQ(Text(At(doc, "mime_type")), "application/pdf");
  EXPECT_EQ(Text(At(doc, "uploaded_by")), firm.owner.id.ToString());
  EXPECT_TRUE(IsNull(At(doc, "doc_type")));
  auto sent = rest.storage.Requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, std::string(kObjects) + "/" + path);
  EXPECT_FALSE(r.Header("X-Request-ID").empty());
  EXPECT_EQ(sent.Header("X-Request-ID"), r.Header("X-Request-ID"));
  EXPECT_EQ(sent.Header("Authorization"), "Bearer service-key-for-tests");
  EXPECT_EQ(sent.Header("x-upsert"), "true");
  EXPECT_EQ(sent.Header("Content-Type"), "application/pdf");
  EXPECT_EQ(sent.body, "%PDF-1.7 body");
  EXPECT_EQ(Scalar("SELECT title FROM case_events WHERE case_id = $1 AND event_type = "
                   "'document_uploaded'",
                   db::MakeParams(case_id)),
            "Document uploaded: Klageschrift.pdf");
  auto audit = testsupport::LastAudit(firm.tenant, "document");
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->action, "create");
  EXPECT_EQ(audit->entity_id, id);

  struct Case {
    std::string what;
    std::string form;
    std::string query;
    std::string title, doc_type, mime, ext;  // "" doc_type: left out
  };
  const std::vector<Case> cases = {
      {"title after the file",
       Form({{"file", "a.pdf", "application/pdf", "x"}, {"title", {}, {}, "Klage"}}), "", "Klage",
       "", "application/pdf", ".pdf"},
      {"part without Content-Type", Form({{"file", "raw.bin", {}, "x"}}), "", "raw.bin", "",
       "application/octet-stream", ".bin"},
      {"empty doc_type is none",
       Form({{"doc_type", {}, {}, ""},
             {"title", {}, {}, "T"},
             {"file", "b.txt", "text/plain", "x"}}),
       "", "T", "", "text/plain", ".txt"},
      {"fields from the query when the form lacks them", FileForm("c.pdf", "x"),
       "?title=Aus%20Query&doc_type=Urteil", "Aus Query", "Urteil", "application/pdf", ".pdf"},
      {"the form wins over the query",
       Form({{"title", {}, {}, "Form"}, {"file", "d.pdf", "application/pdf", "x"}}), "?title=Query",
       "Form", "", "application/pdf", ".pdf"},
      {"directories dropped, URL characters kept in the title",
       FileForm("../../etc/a?b#c%d e.pdf", "x"), "", "a?b#c%d e.pdf", "", "application/pdf",
       ".pdf"},
      {"no extension", FileForm("Vollmacht", "x"), "", "Vollmacht", "", "application/pdf", ""},
      {"an extension that is not short and plain", FileForm("a.tar-gz", "x"), "", "a.tar-gz", "",
       "application/pdf", ""},
      {"a type with parameters is kept", FileForm("e.txt", "x", "text/plain; charset=utf-8"), "",
       "e.txt", "", "text/plain; charset=utf-8", ".txt"},
      {"a type that is no media type", FileForm("f.bin", "x", "not a type"), "", "f.bin", "",
       "application/octet-stream", ".bin"},
      {"a type of more than 255 bytes",
       FileForm("g.txt", "x", "text/plain; x=" + std::string(243, 'v')), "", "g.txt", "",
       "application/octet-stream", ".txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto up = Upload(port, firm.owner, case_id, c.form, c.query);
    ASSERT_EQ(up.status, 201) << up.body;
    auto d = up.Json();
    std::string stored =
        firm.tenant.ToString() + "/" + case_id.ToString() + "/" + Text(At(d, "id")) + c.ext;
    EXPECT_EQ(Text(At(d, "title")), c.title);
    EXPECT_EQ(Text(At(d, "mime_type")), c.mime);
    EXPECT_EQ(Text(At(d, "file_path")), stored);
    if (c.doc_type.empty()) {
      EXPECT_TRUE(IsNull(At(d, "doc_type")));
      EXPECT_EQ(Scalar("SELECT coalesce(doc_type, 'NULL') FROM documents WHERE id = $1::uuid",
                       db::MakeParams(Text(At(d, "id")))),
                "NULL");
    } else {
      EXPECT_EQ(Text(At(d, "doc_type")), c.doc_type);
    }
    // Storage is sent the type that was stored, nothing else of the part's header.
    auto sent_here = rest.storage.Requests().back();
    EXPECT_EQ(sent_here.target, std::string(kObjects) + "/" + stored);
    EXPECT_EQ(sent_here.Header("Content-Type"), c.mime);
    EXPECT_TRUE(rest.storage.Find(stored)) << stored;
  }
}

TEST(Documents, UploadRefusalsStoreNothing) {
  auto& rest = RestBackend::Shared();
  int port = rest.server->port();
  auto firm = testsupport::NewFirm("Refusing Firm");
  auto other = testsupport::NewFirm("Other Firm");
  auto case_id = testsupport::InsertCase(firm.tenant);
  auto foreign_case = testsupport::InsertCase(other.tenant);
  std::string head = "--" + std::string(kBoundary) + "\r\n";

  struct Case {
    std::string what;
    core::Uuid case_id;
    std::string target_id;  // instead of case_id when set
    std::string content_type;
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"case id not a UUID", case_id, "nope", FormType(), FileForm("a.pdf", "x"), 400,
       "invalid case ID"},
      {"not a multipart form", case_id, "", "application/json", "{}", 400, std::string(kBadForm)},
      {"no boundary", case_id, "", "multipart/form-data", FileForm("a.pdf", "x"), 400,
       std::string(kBadForm)},
      {"no file field", case_id, "", FormType(), Form({{"title", {}, {}, "Klage"}}), 400,
       "missing file field"},
      {"a file field without a file name", case_id, "", FormType(),
       Form({{"file", {}, {}, "not a file"}}), 400, "missing file field"},
      {"no closing delimiter before the file", case_id, "", FormType(),
       head + "Content-Disposition: form-data; name=\"title\"\r\n\r\nKlage", 400,
       std::string(kBadForm)},
      {"delimiter without its line break", case_id, "", FormType(),
       head.substr(0, head.size() - 2) + "Content-Disposition: form-data; name=\"file\"", 400,
       std::string(kBadForm)},
      {"another firm's case", foreign_case, "", FormType(), FileForm("a.pdf", "x"), 404,
       "case not found"},
      // A lone line break in a part header would carry text into the storage request as
      // headers of its own, next to the service key.
      {"LF in the file's type", case_id, "", FormType(),
       FileForm("a.txt", "x", "text/plain\nX-Injected: yes\nx-upsert: false"), 400,
       std::string(kBadForm)},
      {"CR in the file's type", case_id, "", FormType(),
       FileForm("a.txt", "x", "text/plain\rX-Injected: yes"), 400, std::string(kBadForm)},
      {"LF in the file's name", case_id, "", FormType(), FileForm("a\nX-Injected: yes.txt", "x"),
       400, std::string(kBadForm)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = rest.storage.Requests().size();
    std::string target =
        "/api/cases/" + (c.target_id.empty() ? c.case_id.ToString() : c.target_id) + "/documents";
    auto r = Call(port, "POST", target, firm.owner, c.body, {{"Content-Type", c.content_type}});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, ErrorBody(c.error));
    EXPECT_EQ(rest.storage.Requests().size(), before) << "storage was called";
  }
  EXPECT_EQ(CountDocuments(case_id), "0");
  EXPECT_EQ(CountDocuments(foreign_case), "0");
  for (const auto& sent : rest.storage.Requests()) {
    EXPECT_EQ(sent.Header("X-Injected"), "") << sent.target;
    EXPECT_EQ(
        std::count_if(sent.headers.begin(), sent.headers.end(),
                      [](const auto& h) { return core::EqualFoldASCII(h.first, "x-upsert"); }),
        sent.method == "POST" ? 1 : 0)
        << sent.target;
  }

  // A form that breaks after its file started: the object goes again, no row is written.
  auto broken = Upload(port, firm.owner, case_id,
                       PartHead({"file", "cut.pdf", "application/pdf", ""}) + "partial content");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, ErrorBody(kBadForm));
  EXPECT_EQ(rest.storage.CountUnder(firm.tenant.ToString() + "/"), 0u);
  EXPECT_EQ(CountDocuments(case_id), "0");
}

TEST(Documents, BodyBoundIsFiftyMebibytes) {
  // One byte over the bound is refused and leaves nothing; the bound itself is stored.
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("Bound Firm");
  auto case_id = testsupport::InsertCase(firm.tenant);
  Part file{"file", "big.bin", "application/octet-stream", ""};
  std::string envelope = Form({file});
  for (std::uint64_t total : {kMaxUpload + 1, kMaxUpload}) {
    SCOPED_TRACE(total);
    std::string form = PartHead(file) + std::string(total - envelope.size(), 'z') + "\r\n--" +
                       std::string(kBoundary) + "--\r\n";
    ASSERT_EQ(form.size(), total);
    auto r = Upload(api.port(), firm.owner, case_id, form);
    if (total > kMaxUpload) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, ErrorBody(kBadForm));
      EXPECT_EQ(CountDocuments(case_id), "0");
      EXPECT_TRUE(LocalFiles(firm.tenant, case_id).empty());
    } else {
      EXPECT_EQ(r.status, 201) << r.body;
      EXPECT_EQ(Text(At(r.Json(), "file_size")), std::to_string(total - envelope.size()));
    }
  }
}

TEST(Documents, StorageFailuresKeepObjectAndRowInStep) {
  auto& rest = RestBackend::Shared();
  int port = rest.server->port();
  auto firm = testsupport::NewFirm("Failing Storage Firm");
  auto case_id = testsupport::InsertCase(firm.tenant);

  // A refused upload writes no row; the log keeps the storage's answer.
  rest.storage.Script([](const PeerRequest& r) -> std::optional<PeerReply> {
    if (r.method == "POST") return PeerReply{500, {}, "disk on fire"};
    return std::nullopt;
  });
  auto r = Upload(port, firm.owner, case_id, FileForm("a.pdf", "x"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, ErrorBody("internal error"));
  EXPECT_EQ(CountDocuments(case_id), "0");
  EXPECT_TRUE(rest.server->WaitForLine(
      "uploading file: storage upload failed (status 500): disk on fire", 5s));

  rest.storage.Script(nullptr);
  auto up = Upload(port, firm.owner, case_id, FileForm("kept.pdf", "x"));
  ASSERT_EQ(up.status, 201);
  std::string id = Text(At(up.Json(), "id"));
  std::string path = Text(At(up.Json(), "file_path"));

  // A failed object removal keeps the row, and says "not found" as the route always does.
  rest.storage.Script([](const PeerRequest& r) -> std::optional<PeerReply> {
    if (r.method == "DELETE") return PeerReply{500, {}, "no"};
    if (r.method == "GET") return PeerReply{404, {}, "gone"};
    return std::nullopt;
  });
  auto del = Call(port, "DELETE", "/api/documents/" + id, firm.owner);
  EXPECT_EQ(del.status, 404);
  EXPECT_EQ(del.body, ErrorBody("document not found"));
  EXPECT_NE(DocumentRow(id), "");
  auto sent = rest.storage.Requests().back();
  EXPECT_EQ(sent.method, "DELETE");
  EXPECT_EQ(sent.target, kObjects);
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.body, "{\"prefixes\":[\"" + path + "\"]}");

  // An object missing in storage is the server's failure, not the client's.
  auto get = Call(port, "GET", "/api/documents/" + id, firm.owner);
  EXPECT_EQ(get.status, 500);
  EXPECT_EQ(get.body, ErrorBody("internal error"));
  rest.storage.Script(nullptr);

  auto gone = Call(port, "DELETE", "/api/documents/" + id, firm.owner);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "{\"status\":\"deleted\"}\n");
  EXPECT_EQ(DocumentRow(id), "");
  EXPECT_FALSE(rest.storage.Find(path));
  EXPECT_EQ(Scalar("SELECT title FROM case_events WHERE case_id = $1 AND event_type = "
                   "'document_deleted'",
                   db::MakeParams(case_id)),
            "Document deleted: kept.pdf");
  auto audit = testsupport::LastAudit(firm.tenant, "document");
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->action, "delete");
  EXPECT_NE(audit->old_values, "");
}

TEST(Documents, DownloadAnswersTheFileWithSafeHeaders) {
  auto& rest = RestBackend::Shared();
  auto firm = testsupport::NewFirm("Download Firm");
  auto case_id = testsupport::InsertCase(firm.tenant);
  struct Backend {
    std::string name;
    int port;
    std::string store_type;  // what storage reports for the file
  };
  for (const Backend& b : {Backend{"storage service", rest.server->port(), "text/html"},
                           Backend{"local files", Api::Get().port(), "application/octet-stream"}}) {
    SCOPED_TRACE(b.name);
    auto up = Upload(b.port, firm.owner, case_id,
                     FileForm("x.html", "<script>alert(1)</script>", "text/html"));
    ASSERT_EQ(up.status, 201) << up.body;
    std::string id = Text(At(up.Json(), "id"));
    ASSERT_EQ(Scalar("UPDATE documents SET title = $2, mime_type = 'application/pdf' WHERE id = "
                     "$1::uuid",
                     db::MakeParams(id, std::string("A\"B/C\\D\n"))),
              "");
    struct Case {
      std::string mime;  // stored
      std::string want;
    };
    for (const Case& c : {Case{"application/pdf", "application/pdf"}, Case{"", b.store_type},
                          Case{"text/plain\r\nSet-Cookie: injected=1", b.store_type}}) {
      SCOPED_TRACE(c.mime);
      Scalar("UPDATE documents SET mime_type = $2 WHERE id = $1::uuid", db::MakeParams(id, c.mime));
      auto r = Call(b.port, "GET", "/api/documents/" + id, firm.owner);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "<script>alert(1)</script>");
      EXPECT_EQ(r.Header("Content-Type"), c.want);
      // The title sanitised, then the stored file's extension.
      EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"A_B_C_D_.html\"");
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox");
      EXPECT_EQ(r.Header("Set-Cookie"), "");
    }
    auto meta = Call(b.port, "GET", "/api/documents/" + id + "/meta", firm.owner);
    EXPECT_EQ(meta.status, 200);
    EXPECT_EQ(Text(At(meta.Json(), "id")), id);
    EXPECT_EQ(Text(At(meta.Json(), "title")), "A\"B/C\\D\n");
    EXPECT_EQ(Text(At(meta.Json(), "file_path")), Text(At(up.Json(), "file_path")));
  }

  // Missing documents, and documents without a file, are alike.
  auto bare = core::Uuid::NewV4();
  Scalar(
      "INSERT INTO documents (id, tenant_id, case_id, title, created_at, updated_at) VALUES "
      "($1, $2, $3, 'paper only', now(), now())",
      db::MakeParams(bare, firm.tenant, case_id));
  for (std::string id : {bare.ToString(), core::Uuid::NewV4().ToString()}) {
    auto r = Call(rest.server->port(), "GET", "/api/documents/" + id, firm.owner);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, ErrorBody("document not found"));
  }
  for (std::string target : {"/api/documents/nope", "/api/documents/nope/meta"}) {
    auto r = Call(rest.server->port(), "GET", target, firm.owner);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, ErrorBody("invalid document ID"));
  }
}

TEST(Documents, ListNewestFirstOrNull) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("List Firm");
  auto case_id = testsupport::InsertCase(firm.tenant);
  std::string target = "/api/cases/" + case_id.ToString() + "/documents";
  auto empty = Call(api.port(), "GET", target, firm.owner);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"documents\":null,\"total\":0}\n");
  std::vector<std::string> ids;
  for (std::string name : {"first.pdf", "second.pdf"}) {
    auto r = Upload(api.port(), firm.owner, case_id, FileForm(name, "x"));
    ASSERT_EQ(r.status, 201);
    ids.push_back(Text(At(r.Json(), "id")));
  }
  auto list = Call(api.port(), "GET", target, firm.owner);
  auto docs = At(list.Json(), "documents").items;
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(Text(At(docs[0], "id")), ids[1]);
  EXPECT_EQ(Text(At(docs[1], "id")), ids[0]);
  EXPECT_EQ(Text(At(list.Json(), "total")), "2");
  auto bad = Call(api.port(), "GET", "/api/cases/nope/documents", firm.owner);
  EXPECT_EQ(bad.body, ErrorBody("invalid case ID"));
}

TEST(Documents, DeletionFollowsTheOwnershipRule) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("Deleting Firm");
  auto case_id = testsupport::InsertCase(firm.tenant);
  std::map<std::string, User> members;
  for (std::string role : {"owner", "partner", "associate", "paralegal", "secretary"}) {
    members[role] = role == "owner" ? firm.owner : api.NewUser(role);
    if (role != "owner") {
      ASSERT_TRUE(testsupport::Join(members[role], firm.tenant, role));
    }
  }
  struct Case {
    std::string role;
    std::string uploader;  // role of the uploader; "" for none
    int status;
  };
  const std::vector<Case> cases = {
      {"owner", "associate", 200},     {"partner", "associate", 200},   {"owner", "", 200},
      {"associate", "associate", 200}, {"associate", "partner", 403},   {"associate", "", 403},
      {"paralegal", "paralegal", 403}, {"secretary", "secretary", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role + " deletes a document of " + (c.uploader.empty() ? "nobody" : c.uploader));
    auto up = Upload(api.port(), members[c.uploader.empty() ? "owner" : c.uploader], case_id,
                     FileForm("doc.pdf", "x"));
    ASSERT_EQ(up.status, 201) << up.body;
    std::string id = Text(At(up.Json(), "id"));
    if (c.uploader.empty()) {
      Scalar("UPDATE documents SET uploaded_by = NULL WHERE id = $1::uuid", db::MakeParams(id));
    }
    auto r = Call(api.port(), "DELETE", "/api/documents/" + id, members[c.role]);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, ErrorBody("insufficient permissions to delete this document"));
      EXPECT_NE(DocumentRow(id), "");
    } else {
      EXPECT_EQ(DocumentRow(id), "");
      auto files = LocalFiles(firm.tenant, case_id);
      EXPECT_EQ(std::count_if(files.begin(), files.end(),
                              [&](const std::string& f) { return f.starts_with(id); }),
                0);
    }
  }
  auto missing =
      Call(api.port(), "DELETE", "/api/documents/" + core::Uuid::NewV4().ToString(), firm.owner);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, ErrorBody("document not found"));
}

TEST(Documents, LocalBackendStaysInsideItsDirectory) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("Local Firm");
  auto case_id = testsupport::InsertCase(firm.tenant);
  auto root = std::filesystem::path(testsupport::StorageDir());

  // A name that climbs is cut to its last element and lands beside its case's files.
  auto up = Upload(api.port(), firm.owner, case_id, FileForm("../../../escape.txt", "inside"));
  ASSERT_EQ(up.status, 201) << up.body;
  std::string id = Text(At(up.Json(), "id"));
  EXPECT_EQ(LocalFiles(firm.tenant, case_id), std::vector<std::string>{id + ".txt"});
  EXPECT_FALSE(std::filesystem::exists(root.parent_path() / "escape.txt"));

  // A case folder that is a link to elsewhere is not followed.
  auto outside = root.parent_path() / ("tarvo-outside-" + core::Uuid::NewV4().ToString());
  std::filesystem::create_directories(outside);
  auto linked_case = testsupport::InsertCase(firm.tenant);
  std::filesystem::create_directory_symlink(
      outside, root / "ordavel-documents" / firm.tenant.ToString() / linked_case.ToString());
  auto r = Upload(api.port(), firm.owner, linked_case, FileForm("a.txt", "x"));
  EXPECT_EQ(r.status, 500);  // the server's own fault, logged
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_EQ(CountDocuments(linked_case), "0");
  std::filesystem::remove_all(outside);
}

// A file name of n bytes: umlauts (two bytes each) and letters, ending in ext.
std::string LongName(std::size_t n, std::string_view ext) {
  std::string name;
  while (name.size() + ext.size() + 2 <= n) name += name.size() % 7 == 0 ? "\xC3\xA4" : "s";
  while (name.size() + ext.size() < n) name += 'x';
  return name + std::string(ext);
}

// Pleadings often carry names longer than a file system allows an object's name to be: the
// object is named by the document, and the row and the download keep the name as sent.
TEST(Documents, LongFileNamesUploadAndDownloadOnBothBackends) {
  auto& rest = RestBackend::Shared();
  auto firm = testsupport::NewFirm("Long Names Firm");
  auto case_id = testsupport::InsertCase(firm.tenant);
  struct Name {
    std::string name;
    std::string ext;  // of the object
  };
  const std::vector<Name> names = {
      {LongName(255, ".pdf"), ".pdf"},
      {LongName(1000, ".docx"), ".docx"},
      {LongName(1000, "." + std::string(40, 'e')), ""},
  };
  struct Backend {
    std::string name;
    int port;
  };
  for (const Backend& b : {Backend{"storage service", rest.server->port()},
                           Backend{"local files", Api::Get().port()}}) {
    for (const Name& n : names) {
      SCOPED_TRACE(b.name + ", " + std::to_string(n.name.size()) + " bytes");
      std::string content = "content of " + std::to_string(n.name.size());
      auto up = Upload(b.port, firm.owner, case_id, FileForm(n.name, content));
      ASSERT_EQ(up.status, 201) << up.body;
      std::string id = Text(At(up.Json(), "id"));
      std::string path = firm.tenant.ToString() + "/" + case_id.ToString() + "/" + id + n.ext;
      EXPECT_EQ(Text(At(up.Json(), "title")), n.name);
      EXPECT_EQ(Text(At(up.Json(), "file_path")), path);
      if (b.port == rest.server->port()) {
        EXPECT_TRUE(rest.storage.Find(path)) << path;
      } else {
        auto files = LocalFiles(firm.tenant, case_id);
        EXPECT_NE(std::find(files.begin(), files.end(), id + n.ext), files.end());
      }
      auto down = Call(b.port, "GET", "/api/documents/" + id, firm.owner);
      EXPECT_EQ(down.status, 200) << down.body;
      EXPECT_EQ(down.body, content);
      // The name as sent, and again in the form for names beyond ASCII.
      const std::string plain = "attachment; filename=\"" + n.name + "\"; filename*=UTF-8''";
      std::string disposition = down.Header("Content-Disposition");
      ASSERT_TRUE(disposition.starts_with(plain)) << disposition;
      EXPECT_EQ(core::PercentDecode(disposition.substr(plain.size()), false), n.name);
      auto del = Call(b.port, "DELETE", "/api/documents/" + id, firm.owner);
      EXPECT_EQ(del.status, 200) << del.body;
    }
  }
  EXPECT_TRUE(LocalFiles(firm.tenant, case_id).empty());
  EXPECT_EQ(rest.storage.CountUnder(firm.tenant.ToString() + "/"), 0u);
}

// Rows written while objects were named "<id>_<file name>" keep that path, and their objects
// still download and delete.
TEST(Documents, ObjectsUnderEarlierPathsStillWork) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("Earlier Paths Firm");
  auto case_id = testsupport::InsertCase(firm.tenant);
  auto up = Upload(api.port(), firm.owner, case_id, FileForm("Klage.pdf", "earlier bytes"));
  ASSERT_EQ(up.status, 201) << up.body;
  std::string id = Text(At(up.Json(), "id"));
  auto dir = std::filesystem::path(testsupport::StorageDir()) / "ordavel-documents" /
             firm.tenant.ToString() / case_id.ToString();
  std::string earlier = id + "_Klage.pdf";
  std::filesystem::rename(dir / (id + ".pdf"), dir / earlier);
  Scalar("UPDATE documents SET file_path = $2 WHERE id = $1::uuid",
         db::MakeParams(id, firm.tenant.ToString() + "/" + case_id.ToString() + "/" + earlier));

  auto down = Call(api.port(), "GET", "/api/documents/" + id, firm.owner);
  EXPECT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(down.body, "earlier bytes");
  auto del = Call(api.port(), "DELETE", "/api/documents/" + id, firm.owner);
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_TRUE(LocalFiles(firm.tenant, case_id).empty());
}

// A FIFO where an object should lie is refused at once, as an unreadable object is: it
// neither holds the download past its deadline nor ties up the server's thread.
TEST(Documents, NonRegularFileInTheLocalStoreIsRefusedAtOnce) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("FIFO Firm");
  auto case_id = testsupport::InsertCase(firm.tenant);
  auto up = Upload(api.port(), firm.owner, case_id, FileForm("a.pdf", "x"));
  ASSERT_EQ(up.status, 201) << up.body;
  std::string id = Text(At(up.Json(), "id"));
  auto object = std::filesystem::path(testsupport::StorageDir()) / "ordavel-documents" /
                Text(At(up.Json(), "file_path"));
  ASSERT_TRUE(std::filesystem::remove(object));
  ASSERT_EQ(::mkfifo(object.c_str(), 0600), 0) << std::strerror(errno);

  auto started = std::chrono::steady_clock::now();
  auto answer = std::async(std::launch::async, [&] {
    return Call(api.port(), "GET", "/api/documents/" + id, firm.owner);
  });
  bool in_time = answer.wait_for(5s) == std::future_status::ready;
  if (!in_time) {
    // Frees an open that waits for a writer, so the shared server goes on serving.
    int w = ::open(object.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  }
  auto r = answer.get();
  EXPECT_TRUE(in_time) << "the download waited for a writer";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, ErrorBody("internal error"));
  EXPECT_TRUE(api.server().WaitForLine("not a stored object", 5s));
  std::filesystem::remove(object);
}

// --- Streaming: large files, concurrency, memory, clients that leave, stalled storage ---

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Status, body size and hash of an answer read to the end of the connection; the body is
// never held whole.
struct Received {
  int status = 0;
  std::string head;
  std::uint64_t size = 0;
  std::uint64_t hash = testsupport::BodyHash({});
  std::string body;  // the first bytes
};
Received ReadAnswer(int fd) {
  Received out;
  std::string buf(64 * 1024, '\0');
  bool in_body = false;
  std::string pending;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    std::string_view got(buf.data(), static_cast<std::size_t>(n));
    if (!in_body) {
      pending.append(got);
      auto end = pending.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      out.head = pending.substr(0, end);
      out.status = std::atoi(out.head.c_str() + 9);
      got = std::string_view(pending).substr(end + 4);
      in_body = true;
    }
    out.size += got.size();
    out.hash = testsupport::BodyHash(got, out.hash);
    if (out.body.size() < 4096) out.body.append(got.substr(0, 4096 - out.body.size()));
    if (!pending.empty()) pending.clear();
  }
  return out;
}

// Uploads `size` pattern bytes as the file of a form, in pieces of `piece` bytes with `pause`
// after each; sends only `send_only` bytes of the body and closes when that is less.
Received StreamUpload(int port, const User& u, const core::Uuid& case_id, std::uint64_t size,
                      std::uint64_t send_only = UINT64_MAX, std::size_t piece = 256 * 1024,
                      std::chrono::milliseconds pause = 0ms) {
  std::string head = PartHead({"file", "large.bin", "application/octet-stream", ""});
  std::string tail = "\r\n--" + std::string(kBoundary) + "--\r\n";
  std::uint64_t total = head.size() + size + tail.size();
  int fd = Connect(port);
  if (fd < 0) return {};
  std::string request = "POST /api/cases/" + case_id.ToString() +
                        "/documents HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " + u.token +
                        "\r\nContent-Type: " + FormType() +
                        "\r\nContent-Length: " + std::to_string(total) +
                        "\r\nConnection: close\r\n\r\n" + head;
  bool ok = test::SendAll(fd, request);
  std::string buf(piece, '\0');
  std::uint64_t limit = std::min(size, send_only);
  for (std::uint64_t off = 0; ok && off < limit;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - off));
    FillPattern(off, buf.data(), n);
    ok = test::SendAll(fd, std::string_view(buf.data(), n));
    off += n;
    if (pause > 0ms) std::this_thread::sleep_for(pause);
  }
  if (send_only < size) {
    ::close(fd);
    return {};
  }
  if (ok) test::SendAll(fd, tail);
  Received r = ReadAnswer(fd);
  ::close(fd);
  return r;
}

Received StreamDownload(int port, const User& u, const std::string& id) {
  int fd = Connect(port);
  if (fd < 0) return {};
  test::SendAll(fd, "GET /api/documents/" + id +
                        " HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " + u.token +
                        "\r\nConnection: close\r\n\r\n");
  Received r = ReadAnswer(fd);
  ::close(fd);
  return r;
}

// Runs fn in n threads at once while sampling the process's resident set; the peak.
long PeakRssWhile(int pid, int n, const std::function<void(int)>& fn) {
  std::atomic<bool> done{false};
  std::atomic<long> peak{testsupport::ProcessMemoryKb(pid)};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), testsupport::ProcessMemoryKb(pid));
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < n; ++i) workers.emplace_back(fn, i);
  for (auto& t : workers) t.join();
  done = true;
  sampler.join();
  return peak;
}

// A server of the local backend like the shared one, without the quarantine, and with
// storage slots enough for one user's ten transfers at once.
ServerProcess* LocalBackendWithoutQuarantine() {
  static ServerProcess* server = [] {
    auto env = Api::BaseEnv();
    WithoutQuarantine(env);
    env["BULKHEAD_STORAGE"] = "40";
    return ServerProcess::Start(env).release();
  }();
  return server;
}

TEST(Documents, LargeTransfersStreamWithFlatMemory) {
  constexpr int kAtOnce = 10;
  // As large as a file can be with its form around it.
  constexpr std::uint64_t kSize = kMaxUpload - 512;
  const std::uint64_t want_hash = PatternHash(kSize);
  auto firm = testsupport::NewFirm("Large Files Firm");
  auto case_id = testsupport::InsertCase(firm.tenant);
  struct Backend {
    std::string name;
    ServerProcess* server;
  };
  for (const Backend& b : {Backend{"storage service", RestBackend::Shared().server.get()},
                           Backend{"local files", LocalBackendWithoutQuarantine()}}) {
    SCOPED_TRACE(b.name);
    int port = b.server->port();
    int pid = b.server->pid();
    // Threads, connections and buffers of a round like it exist before the baseline.
    PeakRssWhile(pid, kAtOnce, [&](int) {
      auto r = StreamUpload(port, firm.owner, case_id, 1 << 20);
      EXPECT_EQ(r.status, 201) << r.body;
    });
    long base = testsupport::ProcessMemoryKb(pid);

    std::vector<std::string> ids(kAtOnce);
    long up_peak = PeakRssWhile(pid, kAtOnce, [&](int i) {
      auto r = StreamUpload(port, firm.owner, case_id, kSize);
      ASSERT_EQ(r.status, 201) << r.body;
      std::string text = r.body.substr(r.body.find('{'));
      auto body = core::json::ParseText(text);
      ASSERT_TRUE(body);
      ids[i] = Text(At(*body, "id"));
      EXPECT_EQ(Text(At(*body, "file_size")), std::to_string(kSize));
    });
    EXPECT_LT(up_peak - base, 8 * 1024) << "KiB over " << base << " while uploading";
    if (b.name == "storage service") {
      for (const auto& id : ids) {
        auto path =
            Scalar("SELECT file_path FROM documents WHERE id = $1::uuid", db::MakeParams(id));
        auto o = RestBackend::Shared().storage.Find(path);
        ASSERT_TRUE(o) << path;
        EXPECT_EQ(o->size, kSize);
        EXPECT_EQ(o->hash, want_hash);
      }
    }
    long down_peak = PeakRssWhile(pid, kAtOnce, [&](int i) {
      auto r = StreamDownload(port, firm.owner, ids[i]);
      EXPECT_EQ(r.status, 200) << r.head;
      EXPECT_EQ(r.size, kSize);
      EXPECT_EQ(r.hash, want_hash);
    });
    EXPECT_LT(down_peak - base, 8 * 1024) << "KiB over " << base << " while downloading";
  }
}

TEST(Documents, ClientLeavingMidUploadLeavesNeitherObjectNorRow) {
  auto& rest = RestBackend::Shared();
  auto firm = testsupport::NewFirm("Leaving Firm");
  struct Backend {
    std::string name;
    ServerProcess* server;
  };
  for (const Backend& b : {Backend{"storage service", rest.server.get()},
                           Backend{"local files", &Api::Get().server()}}) {
    SCOPED_TRACE(b.name);
    auto case_id = testsupport::InsertCase(firm.tenant);
    StreamUpload(b.server->port(), firm.owner, case_id, 20 << 20, 3 << 20);
    ASSERT_TRUE(WaitForRequestLine(*b.server, case_id.ToString()));
    EXPECT_EQ(CountDocuments(case_id), "0");
    EXPECT_EQ(rest.storage.CountUnder(firm.tenant.ToString() + "/" + case_id.ToString()), 0u);
    EXPECT_TRUE(LocalFiles(firm.tenant, case_id).empty());
    if (b.server == rest.server.get()) {
      // Whatever part of the object storage kept is asked to go.
      auto sent = rest.storage.Requests();
      EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const PeerRequest& r) {
        return r.method == "DELETE" && r.body.find(case_id.ToString()) != std::string::npos;
      }));
    }
  }
}

// An upload over a slow link outlasts the request time-out while its bytes keep coming at the
// body's minimum rate (64 KiB a second): here 768 KiB at about 240 KiB/s with a 1 s time-out.
TEST(Documents, SlowUploadsLiveWhileTheirBytesKeepComing) {
  RestBackend b(ServerProcess::Env{{"HTTP_REQUEST_TIMEOUT_SECONDS", "1"}});
  auto firm = testsupport::NewFirm("Slow Link Firm");
  auto case_id = testsupport::InsertCase(firm.tenant);
  auto started = std::chrono::steady_clock::now();
  auto r =
      StreamUpload(b.server->port(), firm.owner, case_id, 768 * 1024, UINT64_MAX, 96 * 1024, 400ms);
  EXPECT_GT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(CountDocuments(case_id), "1");
}

TEST(Documents, StalledStorageEndsAtTheDeadlineBehindTheBulkhead) {
  RestBackend b({{"HTTP_REQUEST_TIMEOUT_SECONDS", "2"}, {"BULKHEAD_STORAGE", "1"}});
  b.storage.Script([](const PeerRequest&) -> std::optional<PeerReply> {
    PeerReply hang;
    hang.hang = true;
    return hang;
  });
  auto firm = testsupport::NewFirm("Stalled Firm");
  auto case_id = testsupport::InsertCase(firm.tenant);
  int port = b.server->port();
  testsupport::Response first;
  auto started = std::chrono::steady_clock::now();
  std::thread t([&] { first = Upload(port, firm.owner, case_id, FileForm("a.pdf", "x")); });
  ASSERT_TRUE(b.storage.peer().WaitForHanging(1, 5s));
  // The one slot is held: the next storage request is turned away at once.
  auto second = Call(port, "GET", "/api/documents/" + core::Uuid::NewV4().ToString(), firm.owner);
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.Header("Retry-After"), "5");
  t.join();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(first.status, 504) << first.body;
  EXPECT_LT(took, 6s);
  EXPECT_EQ(CountDocuments(case_id), "0");
  // The slot is free again once the stalled call ended.
  b.storage.Script(nullptr);
  EXPECT_EQ(Upload(port, firm.owner, case_id, FileForm("b.pdf", "x")).status, 201);
}

// An upload whose header the server took in and whose body then stalls, as over a slow
// link: asked for with "Expect: 100-continue", it holds its slot from the "100 Continue" on
// until the connection closes. A refused one holds the final answer instead.
struct HeldUpload {
  int fd = -1;
  int status = 0;  // 100 while held
  std::string answer;

  HeldUpload(int port, const User& u, const core::Uuid& case_id) {
    fd = Connect(port);
    if (fd < 0) return;
    std::string head = PartHead({"file", "slow.pdf", "application/pdf", ""});
    test::SendAll(fd, "POST /api/cases/" + case_id.ToString() +
                          "/documents HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " + u.token +
                          "\r\nContent-Type: " + FormType() + "\r\nContent-Length: 100000" +
                          "\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
    char buf[4096];
    while (answer.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    status = std::atoi(answer.c_str() + 9);
    if (status == 100) {
      test::SendAll(fd, head + "%PDF-");  // the body begins, then stalls
      return;
    }
    Received rest = ReadAnswer(fd);
    answer += rest.head.empty() ? rest.body : rest.head + "\r\n\r\n" + rest.body;
  }
  ~HeldUpload() {
    if (fd >= 0) ::close(fd);
  }
};

// One firm's stalled uploads hold at most its share of the storage slots (four here: one
// per user, two per tenant), however many it starts; another firm uploads and downloads as
// ever, and the firm's slots come back when its uploads end.
TEST(Documents, OneFirmsSlowUploadsLeaveOtherFirmsTheirTransfers) {
  RestBackend b(ServerProcess::Env{{"BULKHEAD_STORAGE", "4"}});
  const int port = b.server->port();
  auto busy = testsupport::NewFirm("Busy Firm");
  auto secretary = Api::Get().NewUser("secretary");
  auto associate = Api::Get().NewUser("associate");
  ASSERT_TRUE(testsupport::Join(secretary, busy.tenant, "secretary"));
  ASSERT_TRUE(testsupport::Join(associate, busy.tenant, "associate"));
  auto busy_case = testsupport::InsertCase(busy.tenant);
  auto calm = testsupport::NewFirm("Calm Firm");
  auto calm_case = testsupport::InsertCase(calm.tenant);
  const std::string full = "{\"error\":\"too many requests in flight, try again later\"}\n";

  std::vector<std::unique_ptr<HeldUpload>> held;
  auto hold = [&](const User& u) -> HeldUpload& {
    held.push_back(std::make_unique<HeldUpload>(port, u, busy_case));
    return *held.back();
  };
  ASSERT_EQ(hold(secretary).status, 100);
  for (int i = 0; i < 3; ++i) {
    auto& refused = hold(secretary);
    EXPECT_EQ(refused.status, 503) << refused.answer;
    EXPECT_TRUE(refused.answer.ends_with("\r\n\r\n" + full)) << refused.answer;
  }
  ASSERT_EQ(hold(busy.owner).status, 100);
  // The firm's share is used up for every other member, downloads included.
  auto refused = Upload(port, associate, busy_case, FileForm("c.pdf", "x"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, full);
  EXPECT_EQ(refused.Header("Retry-After"), "5");
  EXPECT_EQ(Call(port, "GET", "/api/documents/" + core::Uuid::NewV4().ToString(), associate).status,
            503);

  for (int i = 0; i < 2; ++i) {
    auto up =
        Upload(port, calm.owner, calm_case, FileForm("calm.pdf", "calm " + std::to_string(i)));
    ASSERT_EQ(up.status, 201) << up.body;
    auto down = Call(port, "GET", "/api/documents/" + Text(At(up.Json(), "id")), calm.owner);
    EXPECT_EQ(down.status, 200);
    EXPECT_EQ(down.body, "calm " + std::to_string(i));
  }
  EXPECT_EQ(CountDocuments(busy_case), "0");

  held.clear();
  int status = 0;
  for (int i = 0; i < 50 && status != 201; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    status = Upload(port, associate, busy_case, FileForm("later.pdf", "x")).status;
  }
  EXPECT_EQ(status, 201);
}

// A title chosen at upload keeps the file's extension on the way out: "Klage" of
// "Klageschrift.pdf" is saved as "Klage.pdf".
TEST(Documents, DownloadsAreNamedByTheTitleAndTheFilesExtension) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("Named Download Firm");
  auto case_id = testsupport::InsertCase(firm.tenant);
  auto up = Upload(api.port(), firm.owner, case_id,
                   Form({{"title", std::nullopt, std::nullopt, "Klage"},
                         {"file", "Klageschrift.pdf", "application/pdf", "%PDF"}}));
  ASSERT_EQ(up.status, 201) << up.body;
  EXPECT_EQ(Text(At(up.Json(), "title")), "Klage");
  auto down = Call(api.port(), "GET", "/api/documents/" + Text(At(up.Json(), "id")), firm.owner, {},
                   {{"Origin", std::string(testsupport::kTestOrigin)}});
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.Header("Content-Disposition"), R"(attachment; filename="Klage.pdf")");
  EXPECT_NE(down.Header("Access-Control-Expose-Headers").find("Content-Disposition"),
            std::string::npos);
}

// A deployment that names no store for files says so once at start; uploads, downloads and
// deletions answer 503 with the reason, each logged with its request, and nothing else breaks.
TEST(Documents, WithoutStorageTheFileRoutesAnswer503) {
  auto env = Api::BaseEnv();
  env.erase("STORAGE_DIR");
  env.erase("SUPABASE_URL");
  auto server = ServerProcess::Start(env);
  ASSERT_TRUE(server);
  const int port = server->port();
  auto firm = testsupport::NewFirm("No Storage Firm");
  auto case_id = testsupport::InsertCase(firm.tenant);
  const std::string doc = core::Uuid::NewV4().ToString();
  ASSERT_EQ(Scalar("INSERT INTO documents (id, tenant_id, case_id, title, file_path, uploaded_by, "
                   "created_at, updated_at) VALUES ($1::uuid, $2, $3, 'Klage', 'x/y.pdf', $4, "
                   "now(), now())",
                   db::MakeParams(doc, firm.tenant, case_id, firm.owner.id)),
            "");

  struct Case {
    std::string name, method, target;
    std::string form;
  } const cases[] = {
      {"upload", "POST", "/api/cases/" + case_id.ToString() + "/documents", FileForm("a.pdf", "x")},
      {"download", "GET", "/api/documents/" + doc, ""},
      {"delete", "DELETE", "/api/documents/" + doc, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "no-storage-" + c.name;
    std::map<std::string, std::string> headers{{"X-Request-ID", id}};
    if (!c.form.empty()) headers["Content-Type"] = FormType();
    auto r = Call(port, c.method, c.target, firm.owner, c.form, headers);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, ErrorBody("document storage not configured"));
    EXPECT_EQ(r.Header("X-Request-ID"), id);
    EXPECT_TRUE(server->WaitForLine("\"request_id\":\"" + id + "\"", 5s));
    bool logged = false;
    for (const auto& line : server->Lines()) {
      if (line.find("\"level\":\"ERROR\"") == std::string::npos ||
          line.find("document storage not configured") == std::string::npos ||
          line.find("\"request_id\":\"" + id + "\"") == std::string::npos) {
        continue;
      }
      logged = true;
      EXPECT_NE(line.find("\"tenant_id\":\"" + firm.tenant.ToString() + "\""), std::string::npos)
          << line;
    }
    EXPECT_TRUE(logged);
  }
  EXPECT_EQ(CountDocuments(case_id), "1") << "the row is kept";
  auto list = Call(port, "GET", "/api/cases/" + case_id.ToString() + "/documents", firm.owner);
  EXPECT_EQ(list.status, 200);

  int warnings = 0;
  for (const auto& line : server->Lines()) {
    if (line.find("\"msg\":\"document storage not configured: uploads answer 503\"") !=
        std::string::npos) {
      ++warnings;
      EXPECT_NE(line.find("\"level\":\"WARN\""), std::string::npos) << line;
    }
  }
  EXPECT_EQ(warnings, 1);
}

}  // namespace
