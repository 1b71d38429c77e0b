/*
 * Test helpers that drive a real hub: Ed25519 keys and signed join bodies, gzip payloads, fixture
 * setup that starts a hub on the embedded or PostgreSQL store, HTTP calls with bearers, and runs
 * of the hub binary as a child process. HubFixture::SetUp must run before call, enrol and the blob
 * and push helpers, which all reach the hub through call. EventReader keeps one stream open on its
 * own thread. That thread shares a State with the test thread, and the curl callbacks fill it
 * under its mutex.
 */
#include "helpers.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>
#include <zlib.h>

#include "chunk/chunk.hpp"
#include "common/process.hpp"

namespace varnix::hubtest {

// The 32 random bytes are the Ed25519 seed, which is the private key. The public key is derived
// from it, so the pair always matches.
KeyPair newKey() {
  KeyPair k;
  k.seed.resize(32);
  RAND_bytes(k.seed.data(), 32);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, k.seed.data(), 32);
  k.pub.resize(32);
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(key, k.pub.data(), &n);
  EVP_PKEY_free(key);
  return k;
}

proto::Bytes sign(const KeyPair& k, const proto::Bytes& msg) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, k.seed.data(), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  proto::Bytes sig(64);
  size_t n = sig.size();
  // Ed25519 signs in one shot, so there is no digest (nullptr) and the whole message goes through
  // a single EVP_DigestSign.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, sig.data(), &n, msg.data(), msg.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return sig;
}

std::string joinBody(const std::string& token, const KeyPair& k, const std::string& name) {
  proto::JoinRequest r;
  r.token = token;
  r.name = name;
  r.pubkey = k.pub;
  // The challenge covers both the token and the public key. The join tests get a 401 by changing
  // either one.
  r.signature = sign(k, proto::JoinChallenge(token, k.pub));
  return proto::encode(r);
}

std::string hashOf(const std::string& bytes) { return chunk::Hash(bytes); }

std::string gzip(const std::string& data) {
  z_stream zs{};
  // 16 + MAX_WBITS asks for a gzip wrapper rather than zlib. Sizing the output with deflateBound
  // lets one Z_FINISH call finish the whole stream.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string upload(hub::BlobStore& blobs, const std::string& bytes) {
  std::string h = hashOf(bytes);
  auto up = blobs.beginUpload(h);
  EXPECT_TRUE(up) << up.error().message();
  // If the upload cannot begin, the failure is recorded and the hash is still returned, so the
  // caller can carry on.
  if (!up) return h;
  EXPECT_TRUE((*up)->write(bytes));
  EXPECT_TRUE(blobs.finishUpload(h, **up));
  return h;
}

// Builds the stream piece by piece so the plain zeros never sit in memory at full size. For n = 3
// MiB + 5 bytes, the outer loop feeds pieces of 1 MiB, 1 MiB, 1 MiB and 5 bytes.
std::string gzipZeros(size_t n) {
  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0'), out;
  char buf[65536];
  while (n > 0) {
    size_t k = std::min(n, zeros.size());
    n -= k;
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(k);
    // A buffer that comes back full means deflate may hold more output, so the loop drains it
    // until it stops short.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, Z_NO_FLUSH);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  int rc;
  // Z_FINISH returns Z_OK while output remains, and Z_STREAM_END once the trailer is written.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = deflate(&zs, Z_FINISH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  deflateEnd(&zs);
  return out;
}

void HubFixture::SetUp() {
  testsupport::HubOptions o;
  o.metrics = true;
  // Only the PostgreSQL backend needs extra arguments. Without PostgreSQL the test is skipped
  // rather than failed.
  if (backend() == Backend::Postgres) {
    if (!testsupport::PgCluster::installed()) GTEST_SKIP() << kNoPostgres;
    auto args = pgStoreArgs();
    ASSERT_TRUE(args) << args.error().message();
    o.storeArgs = std::move(*args);
  }
  auto h = testsupport::Hub::start(o);
  ASSERT_TRUE(h) << h.error().message();
  hub = std::move(*h);
}

Result<std::vector<std::string>> pgStoreArgs() {
  std::string why;
  auto* pg = testsupport::PgCluster::shared(&why);
  if (pg == nullptr) return fail(Error(why));
  // Each call makes a fresh database on the shared cluster, so tests do not see each other's
  // state.
  auto db = pg->createDatabase();
  if (!db) return fail(db.error());
  return std::vector<std::string>{"--store", *db};
}

// Runs varnix-hub with args; env entries (NAME=value) replace inherited ones.
Outcome hubCmd(std::vector<std::string> args, const std::vector<std::string>& env) {
  ProcessOptions o;
  o.program = testsupport::hubBinary();
  o.args = std::move(args);
  o.out = ProcessOutput::capture(1 << 20);
  o.err = ProcessOutput::capture(1 << 20);
  o.timeout = std::chrono::seconds(60);
  // With env given, each inherited NAME=value whose name matches a given entry's name is dropped,
  // and the given entries are added at the end. For example, inheriting PATH=/bin and HOME=/h with
  // env {"HOME=/x"} yields PATH=/bin, HOME=/x. With env empty, o.env stays unset.
  if (!env.empty()) {
    std::vector<std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      bool replaced = false;
      for (const auto& n : env) replaced |= kv.substr(0, kv.find('=')) == n.substr(0, n.find('='));
      if (!replaced) all.push_back(kv);
    }
    all.insert(all.end(), env.begin(), env.end());
    o.env = all;
  }
  auto r = runProcess(o);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  // If the process could not be run, the result is a default Outcome with code -1 and empty
  // output.
  if (!r) return {};
  return {r->exitCode, r->out, r->err};
}

std::string storeName(const ::testing::TestParamInfo<Backend>& info) {
  // Gives the suffix of each parameterised test name.
  return info.param == Backend::Postgres ? "postgres" : "embedded";
}

void HubFixture::TearDown() {
  // hub stays null when SetUp skipped or failed, so there is nothing to stop. The hub log goes
  // with any stop failure.
  if (hub) {
    auto r = hub->stop();
    EXPECT_TRUE(r) << r.error().message() << "\n" << hub->log();
  }
}

HttpResponse HubFixture::call(const std::string& method, const std::string& path, const std::string& body,
                              const std::string& bearer, std::vector<std::string> headers) {
  if (!bearer.empty()) headers.push_back("Authorization: Bearer " + bearer);
  if (!body.empty()) headers.push_back("Content-Type: application/json");
  // Caller headers come first, then Authorization, then Content-Type. When via_ is set, the
  // request goes to that node instead of hub.
  auto r = testsupport::httpRequest(method, (via_ ? via_ : hub.get())->url() + path, body, headers);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : HttpResponse{};
}

// Joins with a fresh key. The returned Device is empty if the reply does not decode.
Device HubFixture::redeem(const std::string& token) {
  KeyPair k = newKey();
  auto r = call("POST", "/v1/join", joinBody(token, k));
  EXPECT_EQ(r.status, 200) << r.body;
  auto j = proto::decodeAs<proto::JoinResponse>(r.body);
  EXPECT_TRUE(j);
  return j ? Device{j->device_id, j->bearer, k.pub} : Device{};
}

Device HubFixture::enrol(const std::string& principal) {
  auto t = hub->token(principal);
  EXPECT_TRUE(t) << t.error().message();
  // A failed token still goes on to redeem "", so the failure also shows up at the join.
  return redeem(t ? *t : "");
}

bool HubFixture::admin(std::vector<std::string> args) {
  // The hub's own state arguments follow the caller's, so the command works on the running hub's
  // data.
  for (auto& a : hub->stateArgs()) args.push_back(std::move(a));
  ProcessOptions o;
  o.program = testsupport::hubBinary();
  o.args = std::move(args);
  o.out = ProcessOutput::null();
  o.err = ProcessOutput::capture(4096);
  o.timeout = std::chrono::seconds(30);
  auto r = runProcess(o);
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return false;
  }
  return r->success();
}

std::string HubFixture::putBlob(const Device& d, const std::string& bytes) {
  std::string h = hashOf(bytes);
  // The path carries the locally computed hash. Both 200 and 201 count as success.
  auto r = call("PUT", "/v1/blob/" + h, bytes, d.bearer, {"Content-Type: application/octet-stream"});
  EXPECT_TRUE(r.status == 200 || r.status == 201) << r.status << " " << r.body;
  return h;
}

std::string HubFixture::putManifest(const Device& d, const std::vector<std::string>& chunks, const std::string& path) {
  // 420 is the decimal form of mode 0644. Size is fixed at 1. For chunks {"a","b"} the manifest
  // gets "Chunks":["a","b"], and for no chunks it gets "Chunks":null.
  std::string m = R"({"Entries":[{"Path":")" + path + R"(","Mode":420,"Size":1,"Chunks":)";
  if (chunks.empty()) {
    m += "null";
  } else {
    m += "[";
    for (size_t i = 0; i < chunks.size(); ++i) m += (i ? ",\"" : "\"") + chunks[i] + "\"";
    m += "]";
  }
  m += "}]}";
  return putBlob(d, m);
}

std::vector<std::string> HubFixture::missing(const Device& d, const std::vector<std::string>& hashes) {
  proto::HaveRequest req;
  req.hashes = hashes;
  auto r = call("POST", "/v1/have", proto::encode(req), d.bearer);
  EXPECT_EQ(r.status, 200) << r.body;
  auto out = proto::decodeAs<proto::HaveResponse>(r.body);
  // Yields an empty list both when nothing is missing and when the reply does not decode.
  return out && out->missing ? *out->missing : std::vector<std::string>{};
}

proto::PushResponse HubFixture::push(const Device& d, const std::string& share, const std::string& parent,
                                     const std::string& manifest, long wantStatus) {
  proto::PushRequest p;
  p.share = share;
  p.parent = parent;
  p.manifest_hash = manifest;
  auto r = call("POST", "/v1/push", proto::encode(p), d.bearer);
  EXPECT_EQ(r.status, wantStatus) << r.body;
  auto out = proto::decodeAs<proto::PushResponse>(r.body);
  // A reply that does not decode gives a default PushResponse. The status has already been checked
  // against wantStatus.
  return out ? *out : proto::PushResponse{};
}

void HubFixture::publish(const Device& d, const std::string& share) {
  auto r = call("POST", "/v1/publish", R"({"share":")" + share + "\"}", d.bearer);
  EXPECT_TRUE(r.status == 200 || r.status == 201) << r.status << " " << r.body;
}

}  // namespace varnix::hubtest

#include <curl/curl.h>

namespace varnix::hubtest {

// mu guards every field except stop. stop is atomic because onProgress reads it on the curl thread
// without taking the lock.
struct EventReader::State {
  std::mutex mu;
  std::condition_variable cv;
  std::string body;
  std::vector<std::string> lines;
  long status = 0;
  bool open = false;
  bool ended = false;
  std::atomic<bool> stop{false};

  // The whole body is scanned again from the start after each chunk, so a line split across chunks
  // appears only once its newline arrives. For example, "data: a\nda" gives {"a"}, and after "ta:
  // b\n" arrives the result is {"a","b"}.
  static size_t onData(char* p, size_t size, size_t n, void* ud) {
    auto* s = static_cast<State*>(ud);
    std::lock_guard lk(s->mu);
    s->body.append(p, size * n);
    s->lines.clear();
    size_t pos = 0;
    for (;;) {
      size_t nl = s->body.find('\n', pos);
      if (nl == std::string::npos) break;
      std::string line = s->body.substr(pos, nl - pos);
      if (line.starts_with("data: ")) s->lines.push_back(line.substr(6));
      pos = nl + 1;
    }
    // Body data means the headers are over, so waiters in waitOpen can go.
    s->open = true;
    s->cv.notify_all();
    return size * n;
  }
  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* s = static_cast<State*>(ud);
    std::string line(p, size * n);
    std::lock_guard lk(s->mu);
    // For "HTTP/1.1 200 OK", the text from index 9 is "200 OK", and atol reads 200. A later status
    // line overwrites an earlier one.
    if (line.starts_with("HTTP/") && line.size() > 12) s->status = std::atol(line.c_str() + 9);
    if (size * n <= 2) {  // the blank line that ends the headers
      s->open = true;
      s->cv.notify_all();
    }
    return size * n;
  }
  // A nonzero return aborts the transfer. That is how the destructor ends a stream that would
  // never close on its own.
  static int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<State*>(ud)->stop.load() ? 1 : 0;
  }
};

EventReader::EventReader(const std::string& url, const std::string& bearer) : st_(std::make_shared<State>()) {
  // The thread holds its own copy of the shared_ptr, so State lives as long as either side needs
  // it.
  thread_ = std::thread([st = st_, url, bearer] {
    CURL* c = curl_easy_init();
    curl_slist* h = curl_slist_append(nullptr, ("Authorization: Bearer " + bearer).c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, State::onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, st.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, State::onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, st.get());
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, State::onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, st.get());
    // NOSIGNAL keeps curl from using signals in this worker thread, and NOPROXY "*" sends the
    // request straight to the local hub.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    std::lock_guard lk(st->mu);
    // The final response code replaces the header-parsed one only when curl has one.
    if (status != 0) st->status = status;
    // open is set even when the connection failed, so waitOpen and waitLines return at once
    // instead of waiting out their limit.
    st->open = true;
    st->ended = true;
    st->cv.notify_all();
  });
}

EventReader::~EventReader() {
  // The thread ends only once curl calls onProgress, sees stop and aborts. join waits for that.
  st_->stop = true;
  thread_.join();
}

long EventReader::waitOpen(std::chrono::seconds limit) {
  std::unique_lock lk(st_->mu);
  st_->cv.wait_for(lk, limit, [&] { return st_->open; });
  // Gives 0 on a timeout. A stream that ended without headers also gives 0.
  return st_->open ? st_->status : 0;
}

std::vector<std::string> EventReader::waitLines(size_t n, std::chrono::seconds limit) {
  std::unique_lock lk(st_->mu);
  // An ended stream wakes the waiter early, so the result may hold fewer than n lines.
  st_->cv.wait_for(lk, limit, [&] { return st_->lines.size() >= n || st_->ended; });
  return st_->lines;
}

std::vector<std::string> EventReader::lines() {
  std::lock_guard lk(st_->mu);
  return st_->lines;
}

std::string EventReader::body() {
  std::lock_guard lk(st_->mu);
  return st_->body;
}

bool EventReader::ended() {
  std::lock_guard lk(st_->mu);
  return st_->ended;
}

}  // namespace varnix::hubtest
