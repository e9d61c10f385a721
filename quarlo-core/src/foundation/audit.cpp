#include "foundation/audit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/home.h"
#include "lib/digest.h"
#include "lib/env.h"
#include "lib/files.h"
#include "lib/lines.h"
#include "lib/log.h"
#include "lib/utf8.h"
#include "foundation/secret_store.h"

namespace quarlo {
namespace {

std::string seal_ad(std::string_view day) {
  std::string ad(kAuditSealLabel);
  ad.append(day);
  return ad;
}

}  // namespace

std::string_view audit_kind_name(AuditKind kind) {
  for (const auto& [k, name] : json::Words<AuditKind>::table)
    if (k == kind) return name;
  return {};
}

std::optional<AuditKind> audit_kind_from_name(std::string_view name) {
  for (const auto& [k, n] : json::Words<AuditKind>::table)
    if (n == name) return k;
  return std::nullopt;
}

bool is_audit_day(std::string_view day) {
  if (day.size() != 10) return false;
  for (std::size_t i = 0; i < day.size(); ++i) {
    bool ok = (i == 4 || i == 7) ? day[i] == '-' : (day[i] >= '0' && day[i] <= '9');
    if (!ok) return false;
  }
  return true;
}

bool audit_enabled() {
  auto v = env_get("QUARLO_AUDIT");
  if (!v || !is_valid_utf8(*v)) return true;
  std::string t(trim_space(*v));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(t == "0" || t == "no" || t == "off" || t == "false");
}

std::string audit_dir() { return data_file("audit"); }

Result<std::string> ensure_audit_dir() {
  std::string dir = audit_dir();
  auto made = make_dirs(dir, 0700);
  if (!made) return fail(made.error());
  (void)::chmod(dir.c_str(), 0700);
  return dir;
}

// ---- AuditLog ------------------------------------------------------------------

AuditLog::WriteLock::WriteLock(AuditLog& log) : lock_(log.write_mu_) {
  folder_.reset(::open(audit_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_) return;
  while (::flock(folder_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      // A file system without flock: the size stamps still notice other
      // writers, as long as their appends do not overlap in time.
      folder_.reset();
      return;
    }
  }
}

std::optional<std::uint64_t> AuditLog::cached_seq(std::string_view day) const {
  std::lock_guard g(cache_mu_);
  auto it = cache_.find(day);
  if (it == cache_.end()) return std::nullopt;
  return it->second.seq;
}

void AuditLog::forget_day(std::string_view day) {
  std::lock_guard g(cache_mu_);
  auto it = cache_.find(day);
  if (it != cache_.end()) cache_.erase(it);
}

std::uint64_t AuditLog::failed_writes() const { return failed_.load(); }

std::optional<AuditFailure> AuditLog::last_failure() const {
  std::lock_guard g(failure_mu_);
  return last_failure_;
}

void AuditLog::set_sealed_files(bool sealed) { sealed_files_.store(sealed); }
bool AuditLog::sealed_files() const { return sealed_files_.load(); }

void AuditLog::record_failure(std::string reason) {
  failed_.fetch_add(1);
  log_err("audit: an entry was NOT recorded — " + reason);
  std::lock_guard g(failure_mu_);
  last_failure_ = AuditFailure{now_iso8601(), std::move(reason)};
}

// The number the next entry of the day gets. The cached number holds while
// the file is still the size this process left it; otherwise someone else
// appended (or restored the file) and the highest number in it counts too.
std::uint64_t AuditLog::next_seq(const std::string& day, const std::string& file) {
  std::uint64_t stamp = 0;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) stamp = static_cast<std::uint64_t>(st.st_size);

  std::optional<DayState> cached;
  {
    std::lock_guard g(cache_mu_);
    auto it = cache_.find(day);
    if (it != cache_.end()) cached = it->second;
  }
  if (cached && cached->size == stamp) return cached->seq + 1;

  std::uint64_t base = cached ? cached->seq : 0;
  auto content = read_file(file);
  if (content && *content && is_valid_utf8(**content)) {
    // One key load for the whole file instead of one per line. Without a key
    // no sealed line opens, so those are skipped as unreadable.
    auto key = load_store_key();
    for_each_line(**content, [&](std::string_view line) {
      std::string_view t = trim_space(line);
      bool sealed = t.substr(0, kSealedPrefix.size()) == kSealedPrefix;
      if (sealed && !key) return;
      auto parsed = parse_line(day, t, key ? &*key : nullptr);
      if (parsed && *parsed && (*parsed)->seq) base = std::max(base, *(*parsed)->seq);
    });
  }
  return base + 1;
}

void AuditLog::append(AuditEntry entry, bool forced) {
  if (!forced && !audit_enabled()) return;
  auto dir = ensure_audit_dir();
  if (!dir) {
    record_failure("the audit folder is not writable (" + dir.error() + ")");
    return;
  }
  std::string day = entry.ts.substr(0, 10);
  if (!is_audit_day(day)) {
    // The day names a file: anything but YYYY-MM-DD could point elsewhere.
    record_failure("the entry's time does not begin with a YYYY-MM-DD day (" +
                   json::dump(json::Json(entry.ts)) + ")");
    return;
  }
  std::string file = path_join(*dir, day + ".jsonl");

  std::optional<std::string> failure;
  {
    WriteLock lock(*this);
    entry.seq = next_seq(day, file);
    std::string text;
    try {
      text = json::encode(entry);
    } catch (const std::exception& e) {
      failure = "not serialisable (" + std::string(e.what()) + ")";
    }
    Result<std::string> sealed = fail("");
    if (!failure) {
      sealed = seal_audit_record(seal_ad(day), text);
      if (!sealed) failure = "could not seal an entry (" + sealed.error() + ")";
    }
    if (!failure) {
      UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                         0600));
      struct stat before {};
      if (!fd) {
        failure = "could not open " + day + ".jsonl (" + errno_text(errno) + ")";
      } else if (::fstat(fd.get(), &before) != 0) {
        failure = "could not open " + day + ".jsonl (" + errno_text(errno) + ")";
      } else {
        sealed->push_back('\n');
        struct stat after {};
        if (!write_all(fd.get(), sealed->data(), sealed->size())) {
          int err = errno;
          // Cut a partial line off again, so the next entry starts on a line
          // of its own instead of being glued to half of this one.
          (void)::ftruncate(fd.get(), before.st_size);
          failure = "could not append to " + day + ".jsonl (" + errno_text(err) + ")";
        } else {
          std::uint64_t size = ::fstat(fd.get(), &after) == 0
                                   ? static_cast<std::uint64_t>(after.st_size)
                                   : static_cast<std::uint64_t>(before.st_size) + sealed->size();
          std::lock_guard g(cache_mu_);
          cache_[day] = DayState{*entry.seq, size};
        }
      }
    }
  }
  if (failure) record_failure(std::move(*failure));
}

AuditLine AuditLog::read_line(std::string_view day, std::string_view line) const {
  return parse_line(day, line, nullptr);
}

AuditLine AuditLog::read_line_with_key(std::string_view day, std::string_view line,
                                       const SecretKey* key) const {
  return parse_line(day, line, key);
}

AuditLine AuditLog::parse_line(std::string_view day, std::string_view line,
                               const SecretKey* key) const {
  std::string_view t = trim_space(line);
  if (t.empty()) return std::optional<AuditEntry>{};
  std::string text;
  if (t.substr(0, kSealedPrefix.size()) == kSealedPrefix) {
    auto plain = key ? open_sealed_record_with(*key, seal_ad(day), t)
                     : open_sealed_record(seal_ad(day), t);
    if (!plain) return fail(std::move(plain).error());
    if (!is_valid_utf8(*plain)) return fail("not utf-8");
    text = std::move(*plain);
  } else {
    if (sealed_files()) return fail("plaintext line after migration — not written by this daemon");
    text.assign(t);
  }
  auto entry = json::decode<AuditEntry>(text);
  if (!entry) return fail("not an entry: " + entry.error());
  return std::optional<AuditEntry>(std::move(*entry));
}

AuditLog& audit_log() {
  static AuditLog* log = new AuditLog();  // never destroyed: writers may run at exit
  return *log;
}

void record_audit_event(std::string_view actor, std::string_view role, AuditKind kind,
                        std::optional<std::string> session, json::Json detail, std::string ts) {
  AuditEntry e;
  e.ts = std::move(ts);
  e.actor.assign(actor);
  e.role.assign(role);
  e.kind = kind;
  e.session = std::move(session);
  e.detail = std::move(detail);
  audit_log().append(std::move(e), /*forced=*/false);
}

void record_audit_event(std::string_view actor, std::string_view role, AuditKind kind,
                        std::optional<std::string> session, json::Json detail) {
  record_audit_event(actor, role, kind, std::move(session), std::move(detail), now_iso8601());
}

void append_audit_entry(AuditEntry entry, bool forced) {
  audit_log().append(std::move(entry), forced);
}

AuditLine read_audit_line(std::string_view day, std::string_view line) {
  return audit_log().read_line(day, line);
}

std::string audit_source_id(std::string_view client_key) {
  std::string input(kAuditSourceIdLabel);
  input.append(client_key);
  const Sha256 d = sha256_digest(input);
  return hex_lower(d.data(), 6);
}

}  // namespace quarlo
