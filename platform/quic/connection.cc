#include "platform/quic/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/quic/connection_impl.h"
#include "platform/quic/protection.h"
#include "platform/tls/client_hello.h"
#include "platform/tls/constants.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/presets.h"

namespace tivane::platform::quic {

uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

namespace {

constexpr size_t kMaxPacket = 1500;
// Short headers carry no length: every connection ID our server issues has this one.
constexpr size_t kServerCidLength = 16;
constexpr uint64_t kMaxQueued = 4 << 20;  // a writer waits past this many unacknowledged bytes

Connection::Impl& Self(void* user_data) { return *static_cast<Connection::Impl*>(user_data); }

void Random(uint8_t* dest, size_t len) {
  if (RAND_bytes(dest, static_cast<int>(len)) != 1) std::memset(dest, 0, len);
}

ngtcp2_cid RandomCid(size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  Random(cid.data, len);
  return cid;
}

ngtcp2_crypto_level LevelOf(tls::QuicLevel l) {
  switch (l) {
    case tls::QuicLevel::kInitial: return NGTCP2_CRYPTO_LEVEL_INITIAL;
    case tls::QuicLevel::kHandshake: return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
    case tls::QuicLevel::kApplication: return NGTCP2_CRYPTO_LEVEL_APPLICATION;
  }
  return NGTCP2_CRYPTO_LEVEL_INITIAL;
}

// Waits on the loop's condition until `ready`, the deadline, or the end of the connection.
template <class Pred>
Status WaitFor(std::unique_lock<std::recursive_mutex>& lk, Loop& loop, const Connection::Impl& c, Deadline d,
               Pred ready) {
  while (!ready()) {
    if (c.done || c.closing) return c.err.ok() ? Error(tls::Code::kClosed, "the connection is closed") : c.err;
    if (d) {
      if (loop.cv.wait_until(lk, *d) == std::cv_status::timeout && !ready()) {
        return Error(tls::Code::kTimeout, "timed out");
      }
    } else {
      loop.cv.wait(lk);
    }
  }
  return tls::Ok();
}

// --- ngtcp2 callbacks ---

int OnClientInitial(ngtcp2_conn* conn, void* user_data) {
  auto& c = Self(user_data);
  if (InstallInitialKeys(conn, *ngtcp2_conn_get_dcid(conn), false) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  uint8_t params[512];
  ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn, params, sizeof params);
  if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  const tls::HelloSpec& browser = c.client_options.hello ? *c.client_options.hello : tls::DefaultPreset();
  tls::HelloSpec spec = QuicHelloSpec(browser);
  tls::HelloOptions ho;
  ho.server_name = c.client_options.server_name;
  ho.alpn = c.client_options.alpn;
  ho.quic_transport_parameters.assign(params, params + n);
  auto hello = tls::BuildClientHello(spec, ho);
  if (!hello.ok()) {
    c.err = hello.err();
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c.sent_hello = hello->raw();
  tls::ClientConfig cfg;
  cfg.verify = c.client_options.verify;
  if (cfg.verify.name.empty()) cfg.verify.name = c.client_options.server_name;
  cfg.key_log = c.client_options.key_log;
  c.client_hs = std::make_unique<tls::QuicClientHandshake>(std::move(cfg), std::move(*hello), c);
  Status s = c.client_hs->Start();
  if (!s.ok()) {
    c.err = s;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int OnRecvClientInitial(ngtcp2_conn* conn, const ngtcp2_cid* dcid, void*) {
  return InstallInitialKeys(conn, *dcid, true) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int OnRecvCrypto(ngtcp2_conn*, ngtcp2_crypto_level level, uint64_t, const uint8_t* data, size_t len,
                 void* user_data) {
  auto& c = Self(user_data);
  tls::QuicLevel l = level == NGTCP2_CRYPTO_LEVEL_INITIAL     ? tls::QuicLevel::kInitial
                     : level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE ? tls::QuicLevel::kHandshake
                                                              : tls::QuicLevel::kApplication;
  Status s = c.server ? c.server_hs->Receive(l, {data, len}) : c.client_hs->Receive(l, {data, len});
  if (!s.ok()) {
    c.err = s;
    return NGTCP2_ERR_CRYPTO;
  }
  bool complete = c.server ? c.server_hs->complete() : c.client_hs->complete();
  if (complete && !c.handshake_done) c.HandshakeFinished();
  return c.err.ok() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int OnRecvRetry(ngtcp2_conn* conn, const ngtcp2_pkt_hd* hd, void*) {
  return InstallInitialKeys(conn, hd->scid, false) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int OnVersionNegotiation(ngtcp2_conn*, uint32_t version, const ngtcp2_cid*, void*) {
  return version == NGTCP2_PROTO_VER_V1 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

void OnRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); }

int OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  auto& c = Self(user_data);
  *cid = RandomCid(cidlen);
  ResetToken(c.server ? c.loop->options.stateless_reset_key : Bytes{}, *cid, token);
  if (c.server) {
    auto self = c.loop->by_cid.find(CidKey(c.cids.front()));
    if (self != c.loop->by_cid.end()) c.loop->Register(*cid, self->second);
    c.cids.push_back(*cid);
  }
  return 0;
}

int OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto& c = Self(user_data);
  if (c.server && !(c.cids.size() > 0 && ngtcp2_cid_eq(&c.cids.front(), cid))) c.loop->Unregister(*cid);
  return 0;
}

int OnPathChallenge(ngtcp2_conn*, uint8_t* data, void*) {
  Random(data, NGTCP2_PATH_CHALLENGE_DATALEN);
  return 0;
}

void OnDeleteAead(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* ctx, void*) { DeleteAeadContext(*ctx); }
void OnDeleteCipher(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx* ctx, void*) { DeleteHeaderContext(*ctx); }

int OnRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                     void* user_data, void*) {
  auto& c = Self(user_data);
  bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  Stream& s = c.streams[id];
  bool uni = (id & 2) != 0;
  if (c.h3 != nullptr && !s.classified) {
    bool peer_bidi = !uni && (ngtcp2_conn_is_local_stream(conn, id) == 0);
    const Bytes& prefix = c.loop->options.raw_stream_prefix;
    if (uni || !peer_bidi || prefix.empty() || !c.server) {
      s.classified = true;
      s.http3 = uni || !peer_bidi ? s.http3 || uni : true;
      if (peer_bidi && prefix.empty()) s.http3 = true;
    } else {
      s.held.insert(s.held.end(), data, data + len);
      if (s.held.size() < prefix.size() && !fin) return 0;
      s.classified = true;
      s.http3 = !(s.held.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.held.begin()));
      Bytes held = std::move(s.held);
      if (s.http3) return c.FeedHttp3(id, held.data(), held.size(), fin);
      s.rx = std::move(held);
      s.rx_fin = fin;
      c.incoming.push_back(id);
      c.loop->cv.notify_all();
      return 0;
    }
  }
  if (s.http3) return c.FeedHttp3(id, data, len, fin);
  if (uni && !ngtcp2_conn_is_local_stream(conn, id)) {
    // Unidirectional streams of a peer we speak no HTTP/3 with: consumed unread.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  bool fresh = !s.classified && !ngtcp2_conn_is_local_stream(conn, id);
  s.classified = true;
  s.rx.insert(s.rx.end(), data, data + len);
  if (fin) s.rx_fin = true;
  if (fresh) c.incoming.push_back(id);
  c.loop->cv.notify_all();
  return 0;
}

int OnAckedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user_data, void*) {
  auto& c = Self(user_data);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  Stream& s = it->second;
  if (s.http3) return nghttp3_conn_add_ack_offset(c.h3, id, len) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  uint64_t acked = offset + len;
  while (!s.tx.empty() && s.tx_front + s.tx.front().size() <= acked) {
    s.tx_front += s.tx.front().size();
    s.tx.pop_front();
  }
  c.loop->cv.notify_all();
  return 0;
}

int OnStreamClose(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* user_data, void*) {
  auto& c = Self(user_data);
  // A stream the peer opened gives its place back: without this the peer
  // stalls once it has used up the initial stream limit.
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    if (ngtcp2_is_bidi_stream(id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
  }
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  if (it->second.http3 && c.h3 != nullptr) {
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
    int rv = nghttp3_conn_close_stream(c.h3, id, code);
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
    c.streams.erase(it);
    return 0;
  }
  it->second.closed = true;
  it->second.ended = true;
  if (!it->second.rx_fin) it->second.rx_reset = true;
  // Nobody will read it again: without this a long connection keeps one
  // entry per stream it ever carried.
  if (it->second.released) c.streams.erase(it);
  c.loop->cv.notify_all();
  return 0;
}

int OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user_data, void*) {
  auto& c = Self(user_data);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  if (it->second.http3 && c.h3 != nullptr) return nghttp3_conn_shutdown_stream_read(c.h3, id) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  it->second.rx_reset = true;
  c.loop->cv.notify_all();
  return 0;
}

int OnStreamStopSending(ngtcp2_conn*, int64_t id, uint64_t, void* user_data, void*) {
  auto& c = Self(user_data);
  auto it = c.streams.find(id);
  if (it != c.streams.end() && it->second.http3 && c.h3 != nullptr) {
    return nghttp3_conn_shutdown_stream_read(c.h3, id) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int OnExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user_data, void*) {
  auto& c = Self(user_data);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  it->second.blocked = false;
  if (it->second.http3 && c.h3 != nullptr) return nghttp3_conn_unblock_stream(c.h3, id) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int OnExtendMaxRemoteBidi(ngtcp2_conn*, uint64_t max_streams, void* user_data) {
  auto& c = Self(user_data);
  if (c.h3 != nullptr) nghttp3_conn_set_max_client_streams_bidi(c.h3, max_streams);
  return 0;
}

int OnExtendMaxLocalBidi(ngtcp2_conn*, uint64_t, void* user_data) {
  Self(user_data).loop->cv.notify_all();
  return 0;
}

int OnRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user_data) {
  auto& c = Self(user_data);
  if (c.dgram_in.size() < 1024) c.dgram_in.emplace_back(data, data + len);  // a reader that lags loses the rest
  c.loop->cv.notify_all();
  return 0;
}

}  // namespace

std::string CidKey(const ngtcp2_cid& cid) { return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen); }

void FillCallbacks(ngtcp2_callbacks& cb, bool server) {
  std::memset(&cb, 0, sizeof cb);
  if (server) {
    cb.recv_client_initial = OnRecvClientInitial;
  } else {
    cb.client_initial = OnClientInitial;
    cb.recv_retry = OnRecvRetry;
  }
  cb.recv_crypto_data = OnRecvCrypto;
  cb.encrypt = Encrypt;
  cb.decrypt = Decrypt;
  cb.hp_mask = HeaderMask;
  cb.recv_stream_data = OnRecvStreamData;
  cb.acked_stream_data_offset = OnAckedStreamData;
  cb.stream_close = OnStreamClose;
  cb.stream_reset = OnStreamReset;
  cb.stream_stop_sending = OnStreamStopSending;
  cb.extend_max_stream_data = OnExtendMaxStreamData;
  cb.extend_max_remote_streams_bidi = OnExtendMaxRemoteBidi;
  cb.extend_max_local_streams_bidi = OnExtendMaxLocalBidi;
  cb.rand = OnRand;
  cb.get_new_connection_id = OnNewCid;
  cb.remove_connection_id = OnRemoveCid;
  cb.update_key = UpdateKey;
  cb.delete_crypto_aead_ctx = OnDeleteAead;
  cb.delete_crypto_cipher_ctx = OnDeleteCipher;
  cb.get_path_challenge_data = OnPathChallenge;
  cb.version_negotiation = OnVersionNegotiation;
  cb.recv_datagram = OnRecvDatagram;
}

void ApplySettings(const Settings& s, ngtcp2_settings& settings, ngtcp2_transport_params& params, bool server) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = NowNs();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.max_window = s.max_connection_window;
  settings.max_stream_window = s.max_stream_window;
  settings.no_pmtud = s.path_mtu_discovery ? 0 : 1;
  settings.max_tx_udp_payload_size = 1452;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = s.initial_stream_window;
  params.initial_max_stream_data_bidi_remote = s.initial_stream_window;
  params.initial_max_stream_data_uni = s.initial_stream_window;
  params.initial_max_data = s.initial_connection_window;
  params.initial_max_streams_bidi = server ? s.max_incoming_bidi_streams : 0;
  params.initial_max_streams_uni = s.max_incoming_uni_streams;
  params.max_idle_timeout = static_cast<uint64_t>(s.idle_timeout.count()) * NGTCP2_SECONDS;
  params.max_datagram_frame_size = s.datagrams ? s.max_datagram_frame : 0;
  // Migration stays possible, but ngtcp2 validates every new path before it
  // sends there: a spoofed source address cannot redirect the connection.
  params.disable_active_migration = 0;
}

Result<Address> Address::Parse(const std::string& ip, uint16_t port) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
  } else {
    return Error(tls::Code::kConfig, "not an IP address: " + ip);
  }
  return a;
}

std::string Address::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name == name) return h.value;
  }
  return {};
}

tls::HelloSpec QuicHelloSpec(const tls::HelloSpec& browser) {
  tls::HelloSpec s = browser;
  s.session_id_length = 0;
  s.alpn = {"h3"};
  std::erase(s.extensions, tls::ext::kPadding);
  // TLS 1.2 leftovers have no place under QUIC, which is TLS 1.3 only.
  std::erase(s.supported_versions, tls::kTls12);
  if (std::find(s.extensions.begin(), s.extensions.end(), tls::ext::kQuicTransportParameters) == s.extensions.end()) {
    // Before pre_shared_key, which must stay last.
    auto psk = std::find(s.extensions.begin(), s.extensions.end(), tls::ext::kPreSharedKey);
    s.extensions.insert(psk, tls::ext::kQuicTransportParameters);
  }
  return s;
}

// --- Impl ---

Connection::Impl::~Impl() {
  if (h3 != nullptr) nghttp3_conn_del(h3);
  if (conn != nullptr) ngtcp2_conn_del(conn);
}

Status Connection::Impl::WriteCrypto(tls::QuicLevel level, tls::ByteSpan data) {
  int rv = ngtcp2_conn_submit_crypto_data(conn, LevelOf(level), data.data(), data.size());
  return rv == 0 ? tls::Ok() : Error(tls::Code::kInternal, std::string("submitting CRYPTO data: ") + ngtcp2_strerror(rv));
}

Status Connection::Impl::SetReadSecret(tls::QuicLevel level, const tls::CipherSuite& suite, tls::ByteSpan secret) {
  // The peer's transport parameters are known by the time its keys are:
  // the server's came in EncryptedExtensions, the client's in its hello.
  bool need_params = server ? level == tls::QuicLevel::kHandshake : level == tls::QuicLevel::kApplication;
  if (need_params && !peer_params_set) {
    const Bytes& p = server ? server_hs->peer_transport_parameters() : client_hs->peer_transport_parameters();
    int rv = ngtcp2_conn_decode_remote_transport_params(conn, p.data(), p.size());
    if (rv != 0) return Error(tls::Code::kIllegalParameter, std::string("the peer's transport parameters: ") + ngtcp2_strerror(rv));
    peer_params_set = true;
  }
  int rv = InstallSecret(conn, LevelOf(level), true, suite, secret);
  return rv == 0 ? tls::Ok() : Error(tls::Code::kInternal, "installing keys failed");
}

Status Connection::Impl::SetWriteSecret(tls::QuicLevel level, const tls::CipherSuite& suite, tls::ByteSpan secret) {
  if (server && level == tls::QuicLevel::kHandshake && !peer_params_set) {
    const Bytes& p = server_hs->peer_transport_parameters();
    int rv = ngtcp2_conn_decode_remote_transport_params(conn, p.data(), p.size());
    if (rv != 0) return Error(tls::Code::kIllegalParameter, std::string("the peer's transport parameters: ") + ngtcp2_strerror(rv));
    peer_params_set = true;
    uint8_t tp[512];
    ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn, tp, sizeof tp);
    if (n < 0) return Error(tls::Code::kInternal, "encoding our transport parameters failed");
    server_hs->SetOwnTransportParameters(Bytes(tp, tp + n));
  }
  int rv = InstallSecret(conn, LevelOf(level), false, suite, secret);
  return rv == 0 ? tls::Ok() : Error(tls::Code::kInternal, "installing keys failed");
}

void Connection::Impl::Alert(uint8_t description) { ngtcp2_conn_set_tls_alert(conn, description); }

void Connection::Impl::HandshakeFinished() {
  handshake_done = true;
  alpn = server ? server_hs->state().alpn : client_hs->state().alpn;
  ngtcp2_conn_handshake_completed(conn);
  if (alpn == "h3") {
    Status s = SetupHttp3();
    if (!s.ok()) err = s;
  }
  if (server && err.ok()) {
    auto self = loop->by_cid.find(CidKey(cids.front()));
    if (self != loop->by_cid.end()) {
      auto pub = std::make_shared<Connection>(self->second);
      owner = pub;
      loop->accepted.push_back(std::move(pub));
    }
  }
  loop->cv.notify_all();
}

void Connection::Impl::SendPacket(const uint8_t* data, size_t len) {
  loop->Send(data, len, ps.path.remote.addr, ps.path.remote.addrlen);
}

void Connection::Impl::ApplyPendingCc() {
  if (pending_cc && conn != nullptr) {
    cc.reset();
    cc = std::make_unique<CongestionAdapter>(conn, std::move(pending_cc));
  }
}

void Connection::Impl::OnPacket(const Address& from, const uint8_t* data, size_t len) {
  if (done) return;
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local_addr.get());
  path.local.addrlen = local_addr.length;
  path.remote.addr = const_cast<sockaddr*>(from.get());
  path.remote.addrlen = from.length;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, NowNs());
  if (cc) cc->Flush(static_cast<Instant>(NowNs()));
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ce;
    ngtcp2_conn_get_connection_close_error(conn, &ce);
    std::string reason(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
    Fail(Error(tls::Code::kEof, "the peer closed the connection (code " + std::to_string(ce.error_code) +
                                    (reason.empty() ? "" : ", " + reason) + ")"));
    closing = true;
    drain_until = NowNs() + 3 * ngtcp2_conn_get_pto(conn);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    Fail(Error(tls::Code::kIo, "the connection was dropped"));
    done = true;
    return;
  }
  if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
    Status why = err.ok() ? Error(tls::Code::kHandshakeFailure, ngtcp2_strerror(rv)) : err;
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    if (alert != 0) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, alert, nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
    }
    uint8_t buf[kMaxPacket];
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, buf, sizeof buf, &ce, NowNs());
    if (n > 0) SendPacket(buf, static_cast<size_t>(n));
    err = Status();
    Fail(why);
    closing = true;
    done = true;
    return;
  }
  Fail(Error(tls::Code::kIo, std::string("QUIC: ") + ngtcp2_strerror(rv)));
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
  uint8_t buf[kMaxPacket];
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, buf, sizeof buf, &ce, NowNs());
  if (n > 0) SendPacket(buf, static_cast<size_t>(n));
  closing = true;
  done = true;
}

uint64_t Connection::Impl::Expiry() const {
  if (done) return 0;
  if (closing) return drain_until;
  return ngtcp2_conn_get_expiry(conn);
}

void Connection::Impl::OnExpiry() {
  if (done) return;
  uint64_t now = NowNs();
  if (closing) {
    if (now >= drain_until) done = true;
    return;
  }
  if (ngtcp2_conn_get_expiry(conn) > now) return;
  int rv = ngtcp2_conn_handle_expiry(conn, now);
  if (cc) cc->Flush(static_cast<Instant>(now));
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    Fail(Error(tls::Code::kTimeout, "the connection was idle too long"));
    closing = true;
    done = true;
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // ngtcp2's own handshake clock can run out just before the dialer's
    // wait does (a loaded machine): the same failure, in the same words.
    Fail(Error(tls::Code::kTimeout, "the QUIC handshake timed out"));
    closing = true;
    done = true;
  } else if (rv != 0) {
    Fail(Error(tls::Code::kIo, std::string("QUIC: ") + ngtcp2_strerror(rv)));
    closing = true;
    done = true;
  }
}

void Connection::Impl::Fail(Status why) {
  if (err.ok()) err = std::move(why);
  for (auto& [id, ex] : exchanges) {
    if (!ex->done) {
      ex->done = true;
      ex->failed = err;
    }
  }
  loop->cv.notify_all();
}

void Connection::Impl::CloseLocked(uint64_t code, const std::string& reason) {
  if (closing || done || conn == nullptr) return;
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  ngtcp2_connection_close_error_set_application_error(&ce, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  uint8_t buf[kMaxPacket];
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, buf, sizeof buf, &ce, NowNs());
  if (n > 0) SendPacket(buf, static_cast<size_t>(n));
  Fail(Error(tls::Code::kClosed, "the connection is closed"));
  closing = true;
  done = true;
}

void Connection::Impl::WriteOut() {
  if (done || closing || conn == nullptr) return;
  ApplyPendingCc();
  uint8_t buf[kMaxPacket];
  uint64_t ts = NowNs();
  size_t budget = 256;  // packets per round; the loop comes back at once
  size_t raw_turn = 0;
  bool coalescing = false;  // a packet is open after NGTCP2_ERR_WRITE_MORE
  while (true) {
    if (budget-- == 0) {
      // The round is over, but an open packet must be closed before any packet
      // is read: ngtcp2 refuses input while one is pending.
      if (coalescing) {
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, sizeof buf, nullptr, 0,
                                                   -1, nullptr, 0, ts);
        if (n > 0) SendPacket(buf, static_cast<size_t>(n));
      }
      break;
    }
    int64_t sid = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    ngtcp2_ssize veccnt = 0;
    bool h3_source = false, dgram = false;
    Stream* raw = nullptr;
    if (h3 != nullptr && ngtcp2_conn_get_max_data_left(conn) > 0) {
      veccnt = nghttp3_conn_writev_stream(h3, &sid, &fin, vec, 16);
      if (veccnt < 0) {
        Fail(Error(tls::Code::kIo, std::string("HTTP/3: ") + nghttp3_strerror(static_cast<int>(veccnt))));
        CloseLocked(NGHTTP3_H3_INTERNAL_ERROR, "");
        return;
      }
      h3_source = sid >= 0;
    }
    if (!h3_source) {
      veccnt = 0;
      // Raw streams with bytes or a FIN to send, taking turns.
      std::vector<std::pair<const int64_t, Stream>*> ready;
      for (auto& e : streams) {
        Stream& s = e.second;
        if (s.http3 || s.blocked || s.closed) continue;
        if (s.tx_sent < s.tx_end || (s.fin_queued && !s.fin_sent)) ready.push_back(&e);
      }
      if (!ready.empty()) {
        auto* e = ready[raw_turn++ % ready.size()];
        sid = e->first;
        raw = &e->second;
        uint64_t pos = raw->tx_front;
        for (Bytes& chunk : raw->tx) {
          uint64_t end = pos + chunk.size();
          if (raw->tx_sent < end && veccnt < 16) {
            uint64_t from = std::max(raw->tx_sent, pos) - pos;
            vec[veccnt].base = chunk.data() + from;
            vec[veccnt].len = chunk.size() - from;
            ++veccnt;
          }
          pos = end;
        }
        fin = raw->fin_queued && pos == raw->tx_end && static_cast<size_t>(veccnt) < 16;
      } else if (!dgram_out.empty()) {
        dgram = true;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n;
    if (dgram) {
      int accepted = 0;
      ngtcp2_vec dv{dgram_out.front().data(), dgram_out.front().size()};
      n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, sizeof buf, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE,
                                      0, &dv, 1, ts);
      if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT) dgram_out.pop_front();  // sent, or too large ever to be
      if (n == NGTCP2_ERR_WRITE_MORE) {
        coalescing = true;
        continue;
      }
    } else {
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, sizeof buf, &ndatalen, flags, sid,
                                    reinterpret_cast<const ngtcp2_vec*>(vec), static_cast<size_t>(veccnt), ts);
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        if (h3_source) nghttp3_conn_block_stream(h3, sid);
        if (raw) raw->blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
        if (h3_source) nghttp3_conn_shutdown_stream_write(h3, sid);
        if (raw) raw->closed = true;
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        coalescing = true;
        if (h3_source) nghttp3_conn_add_write_offset(h3, sid, static_cast<size_t>(ndatalen));
        if (raw) {
          raw->tx_sent += static_cast<uint64_t>(ndatalen);
          if (fin && raw->tx_sent == raw->tx_end) raw->fin_sent = true;
        }
        continue;
      }
      if (dgram) continue;
      Fail(Error(tls::Code::kIo, std::string("QUIC: ") + ngtcp2_strerror(static_cast<int>(n))));
      CloseLocked(0, "");
      return;
    }
    coalescing = false;
    if (ndatalen >= 0) {
      if (h3_source) nghttp3_conn_add_write_offset(h3, sid, static_cast<size_t>(ndatalen));
      if (raw) {
        raw->tx_sent += static_cast<uint64_t>(ndatalen);
        if (fin && raw->tx_sent == raw->tx_end) raw->fin_sent = true;
      }
    }
    if (n == 0) break;
    SendPacket(buf, static_cast<size_t>(n));
    loop->cv.notify_all();
  }
  // Once per burst, as ngtcp2 expects: the next burst waits for the pace.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

// --- Loop ---

Loop::~Loop() {
  Stop();
  if (fd >= 0) close(fd);
  if (wake >= 0) close(wake);
}

void Loop::Wake() {
  uint64_t one = 1;
  ssize_t n = write(wake, &one, sizeof one);
  (void)n;
}

void Loop::Stop() {
  {
    std::lock_guard lk(mu);
    stopping = true;
  }
  Wake();
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // the last owner let go on the loop's own thread, which is ending
    } else {
      thread.join();
    }
  }
  // Nothing sends any more: the conduit may close, which ends its reader.
  if (conduit && !conduit_closed) {
    conduit_closed = true;
    conduit->Close();
  }
  if (reader.joinable()) reader.join();
}

void Loop::Send(const uint8_t* data, size_t len, const sockaddr* to, socklen_t to_len) {
  if (conduit) {
    Address a;
    std::memcpy(&a.storage, to, std::min<size_t>(to_len, sizeof a.storage));
    a.length = to_len;
    conduit->Send({data, len}, a);
    return;
  }
  ssize_t n;
  do {
    n = sendto(fd, data, len, 0, to, to_len);
  } while (n < 0 && errno == EINTR);
  // A full socket buffer drops the packet; QUIC's loss recovery resends.
}

void Loop::Read() {
  constexpr size_t kMaxWaiting = 4096;  // datagrams the loop has not taken yet; more are dropped
  uint8_t buf[65536];
  for (;;) {
    Address from;
    auto n = conduit->Receive(buf, &from);
    if (!n.ok()) return;
    bool was_empty;
    {
      std::lock_guard lk(inbox_mu);  // not the loop's lock, which the loop holds while it works
      if (inbox.size() >= kMaxWaiting) continue;
      was_empty = inbox.empty();
      inbox.emplace_back(from, Bytes(buf, buf + *n));
    }
    // The loop takes the whole inbox once woken; it sees later arrivals itself.
    if (was_empty) Wake();
  }
}

void Loop::Register(const ngtcp2_cid& cid, const std::shared_ptr<Connection::Impl>& c) { by_cid[CidKey(cid)] = c; }
void Loop::Unregister(const ngtcp2_cid& cid) { by_cid.erase(CidKey(cid)); }

void Loop::Deliver(const Address& from, const uint8_t* buf, size_t n) {
  if (!server) {
    if (!conns.empty()) conns.front()->OnPacket(from, buf, n);
    return;
  }
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, buf, n, kServerCidLength);
  if (rv != 0) return;
  ngtcp2_cid dcid;
  ngtcp2_cid_init(&dcid, vc.dcid, vc.dcidlen);
  auto it = by_cid.find(CidKey(dcid));
  if (it != by_cid.end()) {
    auto keep = it->second;
    keep->OnPacket(from, buf, n);
  } else if ((buf[0] & 0x80) == 0) {
    // A short header for no connection of ours: one we forgot.
    SendStatelessReset(from, dcid, n);
  } else {
    Accept(Address{}, from, buf, n);
  }
}

void Loop::Run() {
  std::unique_lock lk(mu);
  uint8_t buf[65536];
  while (!stopping) {
    for (auto& c : conns) c->WriteOut();
    uint64_t next = UINT64_MAX;
    for (auto& c : conns) {
      uint64_t e = c->Expiry();
      if (e != 0) next = std::min(next, e);
    }
    uint64_t now = NowNs();
    int timeout = -1;
    if (next != UINT64_MAX) timeout = next <= now ? 0 : static_cast<int>(std::min<uint64_t>((next - now) / 1000000 + 1, 1000));
    std::deque<std::pair<Address, Bytes>> arrived;
    if (conduit) {
      std::lock_guard ik(inbox_mu);
      arrived.swap(inbox);
    }
    if (!arrived.empty()) timeout = 0;
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
    lk.unlock();
    int pr = poll(fds, fd >= 0 ? 2 : 1, timeout);
    lk.lock();
    if (stopping) break;
    if (pr > 0 && (fds[0].revents & POLLIN)) {
      uint64_t v;
      ssize_t n = read(wake, &v, sizeof v);
      (void)n;
    }
    if (fd >= 0 && pr > 0 && (fds[1].revents & POLLIN)) {
      for (int i = 0; i < 64; ++i) {
        Address from;
        from.length = sizeof from.storage;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from.storage), &from.length);
        if (n <= 0) break;
        Deliver(from, buf, static_cast<size_t>(n));
      }
    }
    if (conduit) {
      std::lock_guard ik(inbox_mu);
      for (auto& d : inbox) arrived.push_back(std::move(d));  // what came while we polled
      inbox.clear();
    }
    for (auto& [from, data] : arrived) Deliver(from, data.data(), data.size());
    for (auto& c : conns) c->OnExpiry();
    // Forget connections that ended.
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done) {
        for (const auto& cid : (*it)->cids) Unregister(cid);
        if (server) {
          for (auto b = by_cid.begin(); b != by_cid.end();) b = b->second == *it ? by_cid.erase(b) : std::next(b);
        }
        cv.notify_all();
        if (server) {
          it = conns.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  for (auto& c : conns) {
    c->CloseLocked(0, "");
    c->Fail(Error(tls::Code::kClosed, "the connection is closed"));
  }
  cv.notify_all();
  auto drop_conns = std::move(conns);
  auto drop_cids = std::move(by_cid);
  auto drop_accepted = std::move(accepted);
  lk.unlock();
}

void ResetToken(const Bytes& key, const ngtcp2_cid& cid, uint8_t* token) {
  if (key.empty()) {
    Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return;
  }
  Bytes mac = tls::Hmac(EVP_sha256(), key, tls::ByteSpan(cid.data, cid.datalen));
  std::memcpy(token, mac.data(), NGTCP2_STATELESS_RESET_TOKENLEN);
}

void Loop::SendStatelessReset(const Address& to, const ngtcp2_cid& dcid, size_t received) {
  constexpr size_t kMinReceived = 43;  // what a real short-header packet at least carries
  constexpr int kPerSecond = 100;
  if (options.stateless_reset_key.empty() || received < kMinReceived) return;
  uint64_t second = NowNs() / 1000000000;
  if (second != resets_window) {
    resets_window = second;
    resets_sent = 0;
  }
  if (++resets_sent > kPerSecond) return;
  // Smaller than what came, so that two endpoints cannot loop on resets.
  size_t total = std::min<size_t>(received - 1, 64);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  ResetToken(options.stateless_reset_key, dcid, token);
  uint8_t rand[64];
  size_t randlen = total - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  Random(rand, randlen);
  uint8_t out[64];
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(out, sizeof out, token, rand, randlen);
  if (n > 0) Send(out, static_cast<size_t>(n), to.get(), to.length);
}

void Loop::Accept(const Address&, const Address& from, const uint8_t* data, size_t len) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  if (conns.size() >= 4096) return;  // refuse more than this many at once
  auto c = std::make_shared<Connection::Impl>();
  c->self = c;
  c->loop = this;
  c->loop_keep = shared_from_this();
  c->server = true;
  c->settings = options.settings;
  c->local_addr = options.local;
  c->remote_addr = from;
  ngtcp2_path_storage_init(&c->ps, c->local_addr.get(), c->local_addr.length, from.get(), from.length, nullptr);
  ngtcp2_settings st;
  ngtcp2_transport_params params;
  ApplySettings(options.settings, st, params, true);
  params.original_dcid = hd.dcid;
  ngtcp2_cid scid = RandomCid(kServerCidLength);
  ResetToken(options.stateless_reset_key, scid, params.stateless_reset_token);
  params.stateless_reset_token_present = 1;
  params.initial_scid = scid;
  ngtcp2_callbacks cb;
  FillCallbacks(cb, true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &c->ps.path, hd.version, &cb, &st, &params, nullptr,
                             c.get()) != 0) {
    return;
  }
  uint8_t tp[512];
  ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(c->conn, tp, sizeof tp);
  if (n < 0) return;
  c->server_hs = std::make_unique<tls::QuicServerHandshake>(options.tls, Bytes(tp, tp + n), *c);
  c->cids.push_back(scid);
  Register(scid, c);
  Register(hd.dcid, c);
  conns.push_back(c);
  c->OnPacket(from, data, len);
}

// --- Connection ---

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() {
  // A client's loop serves this connection alone.
  if (impl_ && !impl_->server && impl_->loop != nullptr) impl_->loop->Stop();
}

Result<int64_t> Connection::OpenStream() {
  std::lock_guard lk(impl_->loop->mu);
  if (impl_->done || impl_->closing) return impl_->err.ok() ? Error(tls::Code::kClosed, "the connection is closed") : impl_->err;
  int64_t id;
  int rv = ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr);
  if (rv != 0) return Error(tls::Code::kIo, std::string("opening a stream: ") + ngtcp2_strerror(rv));
  Stream& s = impl_->streams[id];
  s.classified = true;
  return id;
}

Status Connection::Write(int64_t id, std::span<const uint8_t> data, bool fin, Deadline deadline) {
  Loop& loop = *impl_->loop;
  std::unique_lock lk(loop.mu);
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return Error(tls::Code::kClosed, "no such stream");
  Stream* s = &it->second;
  // A FIN alone adds nothing to the queue: it never waits, so closing a
  // stream whose peer stopped reading cannot hang.
  Status w = data.empty() ? tls::Ok() : WaitFor(lk, loop, *impl_, deadline, [&] {
    auto i = impl_->streams.find(id);
    return i == impl_->streams.end() || i->second.closed || i->second.tx_end - i->second.tx_front < kMaxQueued;
  });
  if (!w.ok()) return w;
  it = impl_->streams.find(id);
  if (it == impl_->streams.end() || it->second.closed) return Error(tls::Code::kClosed, "the stream is closed");
  s = &it->second;
  if (s->fin_queued) return Error(tls::Code::kClosed, "the stream was ended");
  if (!data.empty()) {
    s->tx.emplace_back(data.begin(), data.end());
    s->tx_end += data.size();
  }
  if (fin) s->fin_queued = true;
  loop.Wake();
  return tls::Ok();
}

Result<size_t> Connection::Read(int64_t id, std::span<uint8_t> out, Deadline deadline) {
  Loop& loop = *impl_->loop;
  std::unique_lock lk(loop.mu);
  if (impl_->streams.find(id) == impl_->streams.end()) return Error(tls::Code::kClosed, "no such stream");
  Status w = WaitFor(lk, loop, *impl_, deadline, [&] {
    auto i = impl_->streams.find(id);
    return i == impl_->streams.end() || i->second.rx_at < i->second.rx.size() || i->second.rx_fin || i->second.rx_reset;
  });
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return Error(tls::Code::kClosed, "the stream is closed");
  Stream& s = it->second;
  if (s.rx_at < s.rx.size()) {
    size_t n = std::min(out.size(), s.rx.size() - s.rx_at);
    std::memcpy(out.data(), s.rx.data() + s.rx_at, n);
    s.rx_at += n;
    if (s.rx_at == s.rx.size()) {
      s.rx.clear();
      s.rx_at = 0;
    }
    if (!impl_->done && !impl_->closing) {
      ngtcp2_conn_extend_max_stream_offset(impl_->conn, id, n);
      ngtcp2_conn_extend_max_offset(impl_->conn, n);
      loop.Wake();
    }
    return n;
  }
  if (s.rx_fin) return size_t{0};
  if (s.rx_reset) return Error(tls::Code::kIo, "the peer reset the stream");
  return w.ok() ? Error(tls::Code::kClosed, "the stream is closed") : w;
}

void Connection::ResetStream(int64_t id, uint64_t code) {
  std::lock_guard lk(impl_->loop->mu);
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end() || impl_->done) return;
  ngtcp2_conn_shutdown_stream(impl_->conn, id, code);
  it->second.closed = true;
  impl_->loop->cv.notify_all();
  impl_->loop->Wake();
}

void Connection::ReleaseStream(int64_t id) {
  std::lock_guard lk(impl_->loop->mu);
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end() || it->second.http3) return;
  Stream& s = it->second;
  if (s.ended || impl_->done || impl_->closing) {
    impl_->streams.erase(it);
  } else {
    s.released = true;
    // Unread bytes would never be taken; the peer is asked to stop instead.
    if (!s.rx_fin && !s.rx_reset) ngtcp2_conn_shutdown_stream_read(impl_->conn, id, 0);
    s.rx.clear();
    s.rx_at = 0;
    impl_->loop->Wake();
  }
  impl_->loop->cv.notify_all();
}

size_t Connection::stream_count() const {
  std::lock_guard lk(impl_->loop->mu);
  return impl_->streams.size();
}

Result<int64_t> Connection::AcceptStream(Deadline deadline) {
  Loop& loop = *impl_->loop;
  std::unique_lock lk(loop.mu);
  Status w = WaitFor(lk, loop, *impl_, deadline, [&] { return !impl_->incoming.empty(); });
  if (!w.ok()) return w;
  int64_t id = impl_->incoming.front();
  impl_->incoming.pop_front();
  return id;
}

Status Connection::SendDatagram(std::span<const uint8_t> data) {
  std::lock_guard lk(impl_->loop->mu);
  if (impl_->done || impl_->closing) return impl_->err.ok() ? Error(tls::Code::kClosed, "the connection is closed") : impl_->err;
  size_t max = max_datagram_payload();
  if (max == 0) return Error(tls::Code::kUnsupported, "the peer accepts no datagrams");
  if (data.size() > max) return Error(tls::Code::kRecordOverflow, "datagram too large: at most " + std::to_string(max));
  if (impl_->dgram_out.size() >= 1024) return tls::Ok();  // dropped, as the network may
  impl_->dgram_out.emplace_back(data.begin(), data.end());
  impl_->loop->Wake();
  return tls::Ok();
}

Result<Bytes> Connection::ReceiveDatagram(Deadline deadline) {
  Loop& loop = *impl_->loop;
  std::unique_lock lk(loop.mu);
  Status w = WaitFor(lk, loop, *impl_, deadline, [&] { return !impl_->dgram_in.empty(); });
  if (!w.ok()) return w;
  Bytes b = std::move(impl_->dgram_in.front());
  impl_->dgram_in.pop_front();
  return b;
}

size_t Connection::max_datagram_payload() const {
  std::lock_guard lk(impl_->loop->mu);
  if (!impl_->handshake_done || impl_->conn == nullptr) return 0;
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(impl_->conn);
  if (p == nullptr || p->max_datagram_frame_size == 0) return 0;
  // The frame's type and length, and the short header with its tag, fit beside it.
  uint64_t frame = std::min<uint64_t>(p->max_datagram_frame_size, 1200);
  return frame > 1 + 8 ? static_cast<size_t>(frame - 1 - 8) : 0;
}

void Connection::InstallCongestionControl(std::unique_ptr<CongestionControl> control) {
  std::lock_guard lk(impl_->loop->mu);
  impl_->pending_cc = std::move(control);
  impl_->ApplyPendingCc();
}

std::string Connection::congestion_control() const {
  std::lock_guard lk(impl_->loop->mu);
  if (impl_->pending_cc) return impl_->pending_cc->Name();
  if (impl_->cc) return impl_->cc->control().Name();
  return "cubic";
}

void Connection::Close(uint64_t code, const std::string& reason) {
  {
    std::lock_guard lk(impl_->loop->mu);
    impl_->CloseLocked(code, reason);
  }
  impl_->loop->Wake();
}

bool Connection::closed() const {
  std::lock_guard lk(impl_->loop->mu);
  return impl_->done || impl_->closing;
}

Status Connection::error() const {
  std::lock_guard lk(impl_->loop->mu);
  return impl_->err;
}

std::string Connection::alpn() const {
  std::lock_guard lk(impl_->loop->mu);
  return impl_->alpn;
}

Address Connection::peer() const {
  std::lock_guard lk(impl_->loop->mu);
  Address a;
  const ngtcp2_path* p = ngtcp2_conn_get_path(impl_->conn);
  std::memcpy(&a.storage, p->remote.addr, p->remote.addrlen);
  a.length = p->remote.addrlen;
  return a;
}

Address Connection::local() const {
  std::lock_guard lk(impl_->loop->mu);
  return impl_->local_addr;
}

Bytes Connection::sent_client_hello() const {
  std::lock_guard lk(impl_->loop->mu);
  return impl_->sent_hello;
}

uint64_t Connection::congestion_window() const {
  std::lock_guard lk(impl_->loop->mu);
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(impl_->conn, &st);
  return st.cwnd;
}

uint64_t Connection::bytes_in_flight() const {
  std::lock_guard lk(impl_->loop->mu);
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(impl_->conn, &st);
  return st.bytes_in_flight;
}

namespace {

Result<int> UdpSocket(const Address& bind_to, const Address* connect_to) {
  int fd = socket(bind_to.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error(tls::Code::kIo, std::string("socket: ") + strerror(errno));
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (bind(fd, bind_to.get(), bind_to.length) != 0) {
    int e = errno;
    close(fd);
    return Error(tls::Code::kIo, std::string("bind: ") + strerror(e));
  }
  if (connect_to != nullptr && connect(fd, connect_to->get(), connect_to->length) != 0) {
    int e = errno;
    close(fd);
    return Error(tls::Code::kIo, std::string("connect: ") + strerror(e));
  }
  return fd;
}

Address LocalOf(int fd) {
  Address a;
  a.length = sizeof a.storage;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length);
  return a;
}

}  // namespace

Result<std::shared_ptr<Connection>> Dial(const ClientOptions& options) {
  auto loop = std::make_shared<Loop>();
  if (options.conduit) {
    loop->conduit = options.conduit;
  } else {
    Address any;
    any.storage.ss_family = options.remote.storage.ss_family;
    any.length = options.remote.length;
    auto fd = UdpSocket(any, &options.remote);
    if (!fd.ok()) return fd.err();
    loop->fd = *fd;
  }
  loop->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto impl = std::make_shared<Connection::Impl>();
  impl->self = impl;
  impl->loop = loop.get();
  impl->loop_keep = loop;
  impl->client_options = options;
  impl->settings = options.settings;
  impl->local_addr = loop->conduit ? loop->conduit->local() : LocalOf(loop->fd);
  impl->remote_addr = options.remote;
  ngtcp2_path_storage_init(&impl->ps, impl->local_addr.get(), impl->local_addr.length, options.remote.get(),
                           options.remote.length, nullptr);
  ngtcp2_settings st;
  ngtcp2_transport_params params;
  ApplySettings(options.settings, st, params, false);
  ngtcp2_cid dcid = RandomCid(8), scid = RandomCid(options.zero_length_source_cid ? 0 : 8);
  params.initial_scid = scid;
  ngtcp2_callbacks cb;
  FillCallbacks(cb, false);
  int rv = ngtcp2_conn_client_new(&impl->conn, &dcid, &scid, &impl->ps.path, NGTCP2_PROTO_VER_V1, &cb, &st, &params,
                                  nullptr, impl.get());
  if (rv != 0) return Error(tls::Code::kInternal, std::string("QUIC: ") + ngtcp2_strerror(rv));
  if (options.settings.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(impl->conn, static_cast<uint64_t>(options.settings.keep_alive.count()) * NGTCP2_SECONDS);
  }
  auto conn = std::make_shared<Connection>(impl);
  impl->owner = conn;
  loop->conns.push_back(impl);
  Loop* lp = loop.get();
  loop->thread = std::thread([lp] { lp->Run(); });
  if (loop->conduit) loop->reader = std::thread([lp] { lp->Read(); });
  std::unique_lock lk(loop->mu);
  Deadline d = Clock::now() + options.handshake_timeout;
  Status w = WaitFor(lk, *loop, *impl, d, [&] { return impl->handshake_done; });
  if (!w.ok()) {
    Status why = impl->err.ok() ? w : impl->err;
    if (w.code() == tls::Code::kTimeout) why = Error(tls::Code::kTimeout, "the QUIC handshake timed out");
    impl->CloseLocked(0, "");
    return why;
  }
  return conn;
}

// --- Listener ---

struct Listener::Impl {
  std::shared_ptr<Loop> loop;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() { Close(); }

Result<std::unique_ptr<Listener>> Listener::Listen(ServerOptions options) {
  if (!options.tls) return Error(tls::Code::kConfig, "a QUIC server needs a TLS configuration");
  auto impl = std::make_unique<Impl>();
  impl->loop = std::make_shared<Loop>();
  Loop& loop = *impl->loop;
  if (options.conduit) {
    loop.conduit = options.conduit;
  } else {
    auto fd = UdpSocket(options.local, nullptr);
    if (!fd.ok()) return fd.err();
    loop.fd = *fd;
  }
  loop.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  loop.server = true;
  loop.options = std::move(options);
  loop.options.local = loop.conduit ? loop.conduit->local() : LocalOf(loop.fd);
  Loop* lp = &loop;
  loop.thread = std::thread([lp] { lp->Run(); });
  if (loop.conduit) loop.reader = std::thread([lp] { lp->Read(); });
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

Result<std::shared_ptr<Connection>> Listener::Accept(Deadline deadline) {
  Loop& loop = *impl_->loop;
  std::unique_lock lk(loop.mu);
  while (loop.accepted.empty()) {
    if (loop.stopping) return Error(tls::Code::kClosed, "the listener is closed");
    if (deadline) {
      if (loop.cv.wait_until(lk, *deadline) == std::cv_status::timeout && loop.accepted.empty()) {
        return Error(tls::Code::kTimeout, "timed out");
      }
    } else {
      loop.cv.wait(lk);
    }
  }
  auto c = std::move(loop.accepted.front());
  loop.accepted.pop_front();
  return c;
}

Address Listener::local() const { return impl_->loop->options.local; }

void Listener::Close() {
  if (impl_ && impl_->loop) impl_->loop->Stop();
}

}  // namespace tivane::platform::quic
