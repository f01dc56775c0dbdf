// What ngtcp2 calls back on a connection: the handshake's bytes and keys,
// stream data and its acknowledgements, connection IDs and datagrams.

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "platform/quic/connection_impl.h"
#include "platform/quic/protection.h"
#include "platform/tls/client_hello.h"
#include "platform/tls/presets.h"

namespace tivane::platform::quic {

// Links ngtcp2 to a connection's state: FillCallbacks installs the callbacks for one role, and
// ApplySettings turns our settings into ngtcp2's. Handshake bytes go to the TLS handshake object,
// which hands back keys and replies through the connection itself. Stream bytes are sorted per
// stream into HTTP/3, fed to nghttp3, or raw, kept in the stream's own buffer for a reader woken
// through the loop's cv. The callbacks run inside a call into ngtcp2 made under loop->mu. A failed
// TLS step leaves its cause in err before returning an error code, so the loop side can report it.
void Random(uint8_t* dest, size_t len) {
  if (RAND_bytes(dest, static_cast<int>(len)) != 1) std::memset(dest, 0, len);
}

// len must fit the fixed array inside ngtcp2_cid, since nothing here checks it against that size.
ngtcp2_cid RandomCid(size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  Random(cid.data, len);
  return cid;
}

namespace {

// ngtcp2 calls back only from inside our calls on the connection, all of
// which hold loop->mu: each callback says so to the analysis.
Connection::Impl& Self(void* user_data) { return *static_cast<Connection::Impl*>(user_data); }

// --- ngtcp2 callbacks ---

int OnClientInitial(ngtcp2_conn* conn, void* user_data) {
  // Order matters here: the Initial keys must exist before any CRYPTO data can be sealed, and our
  // transport parameters are encoded before the hello is built because the hello carries them.
  auto& c = Self(user_data);
  c.loop->mu.AssertHeld();
  if (InstallInitialKeys(conn, *ngtcp2_conn_get_dcid(conn), false) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  uint8_t params[512];
  ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn, params, sizeof params);
  if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  const tls::HelloSpec& browser =
      c.client_options.hello ? *c.client_options.hello : tls::DefaultPreset();
  tls::HelloSpec spec = QuicHelloSpec(browser);
  tls::HelloOptions ho;
  ho.server_name = c.client_options.server_name;
  ho.alpn = c.client_options.alpn;
  ho.quic_transport_parameters.assign(params, params + n);
  auto hello = tls::BuildClientHello(spec, ho);
  if (!hello.ok()) {
    // Stored before the error code goes back: Fail keeps the first error, so a caller sees this
    // cause and not ngtcp2's general callback failure.
    c.err = hello.err();
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Taken before the hello is moved into the handshake below.
  c.sent_hello = hello->raw();
  tls::ClientConfig cfg;
  cfg.verify = c.client_options.verify;
  // Without a name of its own, the certificate check uses the name sent in the hello.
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

// Both sides derive the Initial keys from the destination ID of the client's first packet, so the
// server installs them from dcid before it can open that packet.
int OnRecvClientInitial(ngtcp2_conn* conn, const ngtcp2_cid* dcid, void*) {
  return InstallInitialKeys(conn, *dcid, true) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// Runs for each piece of handshake data ngtcp2 has put in order, so the TLS side needs no offset.
// Receive may call back into the connection to install secrets or queue replies before it returns.
int OnRecvCrypto(ngtcp2_conn*, ngtcp2_crypto_level level, uint64_t, const uint8_t* data, size_t len,
                 void* user_data) {
  auto& c = Self(user_data);
  c.loop->mu.AssertHeld();
  tls::QuicLevel l = level == NGTCP2_CRYPTO_LEVEL_INITIAL     ? tls::QuicLevel::kInitial
                     : level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE ? tls::QuicLevel::kHandshake
                                                              : tls::QuicLevel::kApplication;
  Status s = c.server ? c.server_hs->Receive(l, {data, len}) : c.client_hs->Receive(l, {data, len});
  if (!s.ok()) {
    c.err = s;
    return NGTCP2_ERR_CRYPTO;
  }
  bool complete = c.server ? c.server_hs->complete() : c.client_hs->complete();
  // The handshake object stays complete when later messages arrive, so handshake_done keeps
  // HandshakeFinished to a single run. That call can itself set err, when HTTP/3 setup fails,
  // which is why err is tested afterwards.
  if (complete && !c.handshake_done) c.HandshakeFinished();
  return c.err.ok() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// After a Retry the client addresses the server by the ID the server chose there, and the Initial
// keys follow that ID, so they are derived again.
int OnRecvRetry(ngtcp2_conn* conn, const ngtcp2_pkt_hd* hd, void*) {
  return InstallInitialKeys(conn, hd->scid, false) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int OnVersionNegotiation(ngtcp2_conn*, uint32_t version, const ngtcp2_cid*, void*) {
  return version == NGTCP2_PROTO_VER_V1 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

void OnRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); }

// Called when ngtcp2 wants another ID to give to the peer. A client uses no key, so its token is
// random; a server derives the token from its key, so that SendStatelessReset can compute the same
// one later from the ID alone.
int OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  auto& c = Self(user_data);
  c.loop->mu.AssertHeld();
  *cid = RandomCid(cidlen);
  ResetToken(c.server ? c.loop->options.stateless_reset_key : Bytes{}, *cid, token);
  if (c.server) {
    // The map holds shared pointers and this callback has only a raw one, so the owner is found
    // through the connection's first ID. That works only while the first ID stays registered,
    // which OnRemoveCid sees to.
    auto self = c.loop->by_cid.find(CidKey(c.cids.front()));
    if (self != c.loop->by_cid.end()) c.loop->Register(*cid, self->second);
    c.cids.push_back(*cid);
  }
  return 0;
}

int OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto& c = Self(user_data);
  c.loop->mu.AssertHeld();
  // The first ID stays in by_cid even after ngtcp2 retires it, because OnNewCid and
  // HandshakeFinished look the connection up by it. Run removes it when the connection is done.
  if (c.server && !(c.cids.size() > 0 && ngtcp2_cid_eq(&c.cids.front(), cid)))
    c.loop->Unregister(*cid);
  return 0;
}

int OnPathChallenge(ngtcp2_conn*, uint8_t* data, void*) {
  Random(data, NGTCP2_PATH_CHALLENGE_DATALEN);
  return 0;
}

void OnDeleteAead(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* ctx, void*) { DeleteAeadContext(*ctx); }
void OnDeleteCipher(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx* ctx, void*) {
  DeleteHeaderContext(*ctx);
}

int OnRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                     size_t len, void* user_data, void*) {
  auto& c = Self(user_data);
  c.loop->mu.AssertHeld();
  bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  // The first bytes of a stream create its entry here.
  Stream& s = c.streams[id];
  // Bit 1 of a stream ID marks a unidirectional stream: 4 & 2 is 0, so stream 4 is bidirectional,
  // while 6 & 2 is 2, so stream 6 is not.
  bool uni = (id & 2) != 0;
  if (c.h3 != nullptr && !s.classified) {
    bool peer_bidi = !uni && (ngtcp2_conn_is_local_stream(conn, id) == 0);
    const Bytes& prefix = c.loop->options.raw_stream_prefix;
    // Only a bidirectional stream opened by a client towards a server with a raw prefix needs its
    // first bytes examined. The rest is decided at once: unidirectional and peer-opened streams
    // are HTTP/3, and a stream we opened keeps the http3 flag it already had.
    if (uni || !peer_bidi || prefix.empty() || !c.server) {
      s.classified = true;
      s.http3 = uni || !peer_bidi ? s.http3 || uni : true;
      if (peer_bidi && prefix.empty()) s.http3 = true;
    } else {
      // Bytes are held until they can be compared. With a 4-byte prefix, 3 bytes without a FIN
      // wait; 2 more make 5, and the first 4 decide. A FIN after 3 bytes ends the wait, and the
      // stream counts as HTTP/3 because it is too short to match.
      s.held.insert(s.held.end(), data, data + len);
      if (s.held.size() < prefix.size() && !fin) return 0;
      s.classified = true;
      s.http3 = !(s.held.size() >= prefix.size() &&
                  std::equal(prefix.begin(), prefix.end(), s.held.begin()));
      Bytes held = std::move(s.held);
      if (s.http3) return c.FeedHttp3(id, held.data(), held.size(), fin);
      // A raw stream keeps its prefix: the reader finds those bytes at the start of rx.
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
    // Returning the credit for the stream alone would not do: discarded bytes also count against
    // the connection's window and would in time stall the other streams.
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  // True just once per peer stream, so its ID enters incoming a single time.
  bool fresh = !s.classified && !ngtcp2_conn_is_local_stream(conn, id);
  s.classified = true;
  s.rx.insert(s.rx.end(), data, data + len);
  if (fin) s.rx_fin = true;
  if (fresh) c.incoming.push_back(id);
  c.loop->cv.notify_all();
  return 0;
}

int OnAckedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user_data,
                      void*) {
  auto& c = Self(user_data);
  c.loop->mu.AssertHeld();
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  Stream& s = it->second;
  if (s.http3)
    return nghttp3_conn_add_ack_offset(c.h3, id, len) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  // Chunks are freed only when wholly acknowledged, since ngtcp2 was given pointers to them and
  // may resend from them. With tx_front 0, chunks of 100 and 50 bytes and acked 120, the first
  // goes and tx_front becomes 100; the second ends at 150 and stays.
  uint64_t acked = offset + len;
  while (!s.tx.empty() && s.tx_front + s.tx.front().size() <= acked) {
    s.tx_front += s.tx.front().size();
    s.tx.pop_front();
  }
  c.loop->cv.notify_all();
  return 0;
}

int OnStreamClose(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* user_data,
                  void*) {
  auto& c = Self(user_data);
  c.loop->mu.AssertHeld();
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
    // With no application error code set, code carries no HTTP/3 meaning, so nghttp3 is told of a
    // plain close.
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
    int rv = nghttp3_conn_close_stream(c.h3, id, code);
    // A stream nghttp3 does not know is no failure here: there is simply nothing for it to close.
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
    c.streams.erase(it);
    return 0;
  }
  it->second.closed = true;
  it->second.ended = true;
  // A close without a FIN means the data was cut short, and a reader must be able to tell that
  // from a proper end.
  if (!it->second.rx_fin) it->second.rx_reset = true;
  // Nobody will read it again: without this a long connection keeps one
  // entry per stream it ever carried.
  if (it->second.released) c.streams.erase(it);
  c.loop->cv.notify_all();
  return 0;
}

// An HTTP/3 stream's read side is ended in nghttp3; on a raw one the flag tells the woken reader
// that no more will come.
int OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user_data, void*) {
  auto& c = Self(user_data);
  c.loop->mu.AssertHeld();
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  if (it->second.http3 && c.h3 != nullptr)
    return nghttp3_conn_shutdown_stream_read(c.h3, id) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  it->second.rx_reset = true;
  c.loop->cv.notify_all();
  return 0;
}

// ngtcp2 reports here that our side has stopped reading the stream, hence the shutdown of
// nghttp3's read side and not of its write side.
int OnStreamStopSending(ngtcp2_conn*, int64_t id, uint64_t, void* user_data, void*) {
  auto& c = Self(user_data);
  c.loop->mu.AssertHeld();
  auto it = c.streams.find(id);
  if (it != c.streams.end() && it->second.http3 && c.h3 != nullptr) {
    return nghttp3_conn_shutdown_stream_read(c.h3, id) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int OnExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user_data, void*) {
  auto& c = Self(user_data);
  c.loop->mu.AssertHeld();
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  // Undoes the mark WriteOut sets when the stream runs out of credit; until then WriteOut passes
  // the stream over. nghttp3 keeps a block of its own, lifted below.
  it->second.blocked = false;
  if (it->second.http3 && c.h3 != nullptr)
    return nghttp3_conn_unblock_stream(c.h3, id) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int OnExtendMaxRemoteBidi(ngtcp2_conn*, uint64_t max_streams, void* user_data) {
  auto& c = Self(user_data);
  c.loop->mu.AssertHeld();
  if (c.h3 != nullptr) nghttp3_conn_set_max_client_streams_bidi(c.h3, max_streams);
  return 0;
}

// More streams may now be opened, so those waiting on the loop's condition look again.
int OnExtendMaxLocalBidi(ngtcp2_conn*, uint64_t, void* user_data) {
  Self(user_data).loop->cv.notify_all();
  return 0;
}

int OnRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user_data) {
  auto& c = Self(user_data);
  c.loop->mu.AssertHeld();
  if (c.dgram_in.size() < 1024)
    c.dgram_in.emplace_back(data, data + len);  // a reader that lags loses the rest
  c.loop->cv.notify_all();
  return 0;
}

}  // namespace

// Built with an explicit length because an ID is binary and may contain zero bytes.
std::string CidKey(const ngtcp2_cid& cid) {
  return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen);
}

void FillCallbacks(ngtcp2_callbacks& cb, bool server) {
  // Callbacks not assigned below stay null, which ngtcp2 takes as not provided.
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

void ApplySettings(const Settings& s, ngtcp2_settings& settings, ngtcp2_transport_params& params,
                   bool server) {
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the timestamps passed to ngtcp2 later, which is NowNs
  // throughout.
  settings.initial_ts = NowNs();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.max_window = s.max_connection_window;
  settings.max_stream_window = s.max_stream_window;
  settings.no_pmtud = s.path_mtu_discovery ? 0 : 1;
  // Stays below kMaxPacket, the size of the buffers the loop writes packets into.
  settings.max_tx_udp_payload_size = 1452;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = s.initial_stream_window;
  params.initial_max_stream_data_bidi_remote = s.initial_stream_window;
  params.initial_max_stream_data_uni = s.initial_stream_window;
  params.initial_max_data = s.initial_connection_window;
  // A client grants the server no bidirectional streams at all.
  params.initial_max_streams_bidi = server ? s.max_incoming_bidi_streams : 0;
  params.initial_max_streams_uni = s.max_incoming_uni_streams;
  // ngtcp2 counts in nanoseconds: 30 seconds become 30,000,000,000.
  params.max_idle_timeout = static_cast<uint64_t>(s.idle_timeout.count()) * NGTCP2_SECONDS;
  // Zero tells the peer that we accept no datagram frames.
  params.max_datagram_frame_size = s.datagrams ? s.max_datagram_frame : 0;
  // Migration stays possible, but ngtcp2 validates every new path before it
  // sends there: a spoofed source address cannot redirect the connection.
  params.disable_active_migration = 0;
}

}  // namespace tivane::platform::quic
