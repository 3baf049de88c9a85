#include "vostel/signaling/client.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "vostel/crypto/base64.hpp"
#include "vostel/runtime/interval.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/oneshot.hpp"
#include "vostel/runtime/select.hpp"
#include "vostel/signaling/ids.hpp"
#include "url.hpp"

namespace vostel::signaling {
namespace {

using Kind = WsMessage::Kind;

void warn_oversize(std::size_t bytes) {
  log::warn(log_target, "mensaje por encima del tope", {{"bytes", static_cast<std::uint64_t>(bytes)}});
}

std::string versions_text(const std::vector<std::uint16_t>& versions) {
  std::string out = "[";
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(versions[i]);
  }
  return out + "]";
}

}  // namespace

std::chrono::seconds keepalive_period(std::uint32_t keepalive_secs) {
  return std::chrono::seconds(std::clamp<std::uint32_t>(keepalive_secs, 30, 60));
}

rt::Task<Status> send_envelope(WsConnection& connection, Envelope envelope) {
  std::string text = serialize_envelope(envelope);
  co_return co_await connection.send_text(std::move(text));
}

rt::Task<Result<Envelope>> read_envelope(WsConnection& connection) {
  for (;;) {
    std::optional<WsMessage> msg = co_await connection.messages().recv();
    if (!msg) co_return fail("la conexión terminó");
    switch (msg->kind) {
      case Kind::Text:
        if (msg->data.size() > max_text_bytes) {
          warn_oversize(msg->data.size());
          continue;
        }
        co_return deserialize_envelope(msg->data);
      case Kind::Binary:
      case Kind::Ping:
      case Kind::Pong:
        continue;
      case Kind::Close:
        co_return fail("el servidor cerró la conexión");
      case Kind::End:
        co_return fail("la conexión terminó");
      case Kind::Error:
        co_return fail("error leyendo: " + msg->data);
    }
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// The next envelope, or `late` once the deadline has passed.
rt::Task<Result<Envelope>> read_envelope_until(WsConnection& connection, Clock::time_point deadline, const char* late) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto first = co_await (read_envelope(connection) || timer.async_wait(boost::asio::use_awaitable));
  if (first.index() == 1) co_return fail(late);
  co_return std::move(std::get<0>(first));
}

// Envelopes on their way to the incoming queue. The client task never waits on the consumer:
// it hands each envelope to the deliverer, which waits for room on the incoming queue. While the
// deliverer is still busy with one and a second is waiting here, the connection is not read (the
// server's messages wait in the socket), but pings and outgoing envelopes go on.
struct Delivery {
  rt::Sender<SignalEvent> relay;  // to the deliverer, room for one
  rt::Receiver<bool> doorbell;    // rung by the deliverer after each delivery
  rt::OneShotReceiver<bool> deliverer_gone;
  std::optional<SignalEvent> waiting;
  bool consumer_gone = false;

  // True when nothing waits here (the connection may be read).
  bool flush() {
    if (!waiting) return true;
    switch (relay.try_send(std::move(*waiting))) {
      case rt::TrySend::Ok: waiting.reset(); return true;
      case rt::TrySend::Full: return false;
      case rt::TrySend::Closed:
        consumer_gone = true;
        waiting.reset();
        return true;
    }
    return true;
  }

  void put(SignalEvent event) {
    waiting = std::move(event);
    flush();
  }
};

// Takes the envelopes off the relay and waits for room on the incoming queue for each. Ends when
// the relay ends, or when the consumer has gone (the client task then sees deliverer_gone).
rt::Task<void> deliver(rt::Receiver<SignalEvent> relay, rt::Sender<SignalEvent> incoming, rt::Sender<bool> doorbell,
                       rt::OneShotSender<bool> gone) {
  for (;;) {
    auto event = co_await relay.recv();
    if (!event) break;
    if (!co_await incoming.send(std::move(*event))) break;
    (void)doorbell.try_send(true);  // one ring is enough to make the client look again
  }
  (void)gone;  // dropped here: the client task is told the deliverer has ended
}

// What one message from the connection means for the task: go on, or end with a reason.
struct Serve {
  std::uint32_t& missed;
  Delivery& delivery;

  std::optional<std::string> operator()(std::optional<WsMessage> msg) {
    if (!msg) return std::string("la conexión terminó");
    switch (msg->kind) {
      case Kind::Ping:
      case Kind::Pong:
        missed = 0;
        return std::nullopt;
      case Kind::Binary:
        return std::nullopt;
      case Kind::Close:
        return std::string("el servidor cerró");
      case Kind::Error:
        return "error de socket: " + msg->data;
      case Kind::End:
        return std::string("la conexión terminó");
      case Kind::Text:
        break;
    }
    missed = 0;
    if (msg->data.size() > max_text_bytes) {
      warn_oversize(msg->data.size());
      return std::nullopt;
    }
    auto envelope = deserialize_envelope(msg->data);
    if (!envelope) {
      const std::string error = envelope.error().to_string();
      log::warn(log_target, "mensaje ilegible", {{"error", error}});
      return std::nullopt;
    }
    if (envelope->t == "pong") return std::nullopt;
    delivery.put(SignalEvent{SignalEvent::Message{std::move(*envelope)}});
    if (delivery.consumer_gone) return std::string("el agente dejó de escuchar");
    return std::nullopt;
  }
};

enum class Source { Outgoing, Connection, Tick, DelivererGone };

struct Ready {
  Source source;
  std::optional<Envelope> envelope;
  std::optional<WsMessage> message;
};

// One ready source, chosen fairly; a closed outgoing queue is left out of the wait, and the
// connection is read only while no envelope waits for the deliverer.
rt::Task<Ready> next_ready(bool outgoing_open, rt::Receiver<Envelope>& outgoing, rt::Receiver<WsMessage>& messages,
                           rt::Interval& ticker, Delivery& delivery) {
  auto connection = rt::from_gated(messages, delivery.doorbell, [&delivery] { return delivery.flush(); });
  if (outgoing_open) {
    auto r = co_await rt::select(rt::from(outgoing), connection, rt::from(ticker), rt::from(delivery.deliverer_gone));
    switch (r.index()) {
      case 0: co_return Ready{Source::Outgoing, std::move(std::get<0>(r)), std::nullopt};
      case 1: co_return Ready{Source::Connection, std::nullopt, std::move(std::get<1>(r))};
      case 2: co_return Ready{Source::Tick, std::nullopt, std::nullopt};
      default: co_return Ready{Source::DelivererGone, std::nullopt, std::nullopt};
    }
  }
  auto r = co_await rt::select(connection, rt::from(ticker), rt::from(delivery.deliverer_gone));
  switch (r.index()) {
    case 0: co_return Ready{Source::Connection, std::nullopt, std::move(std::get<0>(r))};
    case 1: co_return Ready{Source::Tick, std::nullopt, std::nullopt};
    default: co_return Ready{Source::DelivererGone, std::nullopt, std::nullopt};
  }
}

rt::Task<void> serve_connection(WsConnection connection, std::chrono::milliseconds keepalive,
                                rt::Receiver<Envelope> outgoing, Delivery delivery) {
  rt::Interval ticker(co_await boost::asio::this_coro::executor, keepalive);
  co_await ticker.tick();
  std::uint32_t missed = 0;
  std::uint64_t seq = 0;
  bool outgoing_open = true;
  Serve serve{missed, delivery};
  std::optional<std::string> reason;

  while (!reason) {
    Ready ready = co_await next_ready(outgoing_open, outgoing, connection.messages(), ticker, delivery);
    switch (ready.source) {
      case Source::Outgoing: {
        if (!ready.envelope) {
          outgoing_open = false;  // every sender gone; the connection lives on
          break;
        }
        if (auto sent = co_await send_envelope(connection, std::move(*ready.envelope)); !sent) {
          reason = "error escribiendo: " + sent.error().message();
        }
        break;
      }
      case Source::Connection:
        reason = serve(std::move(ready.message));
        break;
      case Source::DelivererGone:
        reason = "el agente dejó de escuchar";
        break;
      case Source::Tick: {
        // While an envelope waits for the consumer the connection is not read, and the server's
        // answers wait unread with it: a ping counts as unanswered only when it could be read.
        if (!delivery.waiting && ++missed > 2) {
          reason = "el servidor no responde";
          break;
        }
        auto ping = new_signaling_message("ping", ping_payload(++seq));
        if (!ping) {
          reason = "no se pudo armar el ping: " + ping.error().message();
          break;
        }
        if (auto sent = co_await send_envelope(connection, std::move(*ping)); !sent) {
          reason = "error mandando el ping: " + sent.error().message();
        }
        break;
      }
    }
  }

  log::info(log_target, "signaling desconectado", {{"motivo", *reason}});
  // What waits here goes first, then Closed, each waiting for room: nothing else is served now.
  if (delivery.waiting) (void)co_await delivery.relay.send(std::move(*delivery.waiting));
  SignalEvent closed{SignalEvent::Closed{*reason}};
  (void)co_await delivery.relay.send(std::move(closed));
  connection.release();
}

}  // namespace

rt::Task<void> signaling_client_task(WsConnection connection, std::chrono::milliseconds keepalive,
                                     rt::Receiver<Envelope> outgoing, rt::Sender<SignalEvent> incoming) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [relay_tx, relay_rx] = rt::make_queue<SignalEvent>(1);
  auto [bell_tx, bell_rx] = rt::make_queue<bool>(1);
  auto [gone_tx, gone_rx] = rt::make_oneshot<bool>();
  Delivery delivery{std::move(relay_tx), std::move(bell_rx), std::move(gone_rx), std::nullopt, false};
  co_await (serve_connection(std::move(connection), keepalive, std::move(outgoing), std::move(delivery)) &&
            deliver(std::move(relay_rx), std::move(incoming), std::move(bell_tx), std::move(gone_tx)));
}

rt::Task<Result<SignalingClient>> signaling_connect_register(ConnectOptions options, rt::Sender<SignalEvent> incoming) {
  // The address may carry credentials in its user-info or query: neither reaches a log line.
  const std::string shown_url = redact_url(options.url);
  log::info(log_target, "conectando al signaling", {{"url", shown_url}});

  const auto deadline = Clock::now() + options.time_limit;
  auto opened = co_await WsConnection::connect(options.url, deadline);
  if (!opened) co_return fail(std::move(opened).error().context("conectando a " + shown_url));
  WsConnection connection = std::move(*opened);

  auto hello_env = co_await read_envelope_until(connection, deadline, "el servidor no mandó su saludo a tiempo");
  if (!hello_env) co_return fail(hello_env.error());
  if (hello_env->t != "server_hello") co_return fail("se esperaba server_hello, llegó " + hello_env->t);
  auto hello = deserialize_server_hello(hello_env->d);
  if (!hello) co_return fail(hello.error());
  if (std::find(hello->protocol_versions.begin(), hello->protocol_versions.end(), protocol_version) ==
      hello->protocol_versions.end()) {
    co_return fail("el servidor no habla la versión " + std::to_string(protocol_version) + ": soporta " +
                   versions_text(hello->protocol_versions));
  }
  const auto challenge = crypto::b64_decode(hello->nonce);
  if (!challenge) {
    co_return fail(Error("el nonce del server_hello no es base64 válido", Error("base64 inválido")));
  }

  const crypto::Signature signature = options.identity->sign(register_prefix, *challenge);
  RegisterPayload payload{options.role,
                          protocol_version,
                          options.identity->public_key_b64(),
                          options.device_id,
                          crypto::b64_encode(signature),
                          options.name,
                          "windows",
                          options.app_version,
                          options.capabilities};
  auto reg = build_register_message(std::move(payload));
  if (!reg) co_return fail(reg.error());
  if (auto sent = co_await send_envelope(connection, std::move(*reg)); !sent) co_return fail(sent.error());

  auto answer = co_await read_envelope_until(connection, deadline, "el servidor no contestó el registro a tiempo");
  if (!answer) co_return fail(answer.error());
  if (answer->t == "error") {
    auto refusal = deserialize_error_payload(*answer);
    if (!refusal) co_return fail(refusal.error());
    co_return fail("el servidor rechazó el registro: " + refusal->code + " — " + refusal->message);
  }
  if (answer->t != "register_ok") co_return fail("se esperaba register_ok, llegó " + answer->t);
  auto ok = deserialize_register_ok(answer->d);
  if (!ok) co_return fail(ok.error());

  const std::string shown_id = format_device_id(ok->device_id);
  log::info(log_target, "registrado", {{"device_id", shown_id}, {"asignado", ok->assigned}});
  // A caller that stopped listening loses the event, nothing more.
  SignalEvent registered{SignalEvent::Registered{ok->device_id, std::move(hello->ice_servers), ok->assigned}};
  (void)co_await incoming.send(std::move(registered));

  auto [out_tx, out_rx] = rt::make_queue<Envelope>(outgoing_capacity);
  const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(keepalive_period(hello->keepalive_secs));
  rt::TaskHandle task = rt::spawn(co_await boost::asio::this_coro::executor,
                                  signaling_client_task(std::move(connection), period, std::move(out_rx),
                                                        std::move(incoming)));
  co_return SignalingClient{std::move(out_tx), std::move(task)};
}

}  // namespace vostel::signaling
