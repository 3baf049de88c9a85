// `despertar`: an online device of the sleeping device's network sends it a wake-on-LAN packet.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "store_commands.hpp"
#include "vostel/app_core/commands.hpp"
#include "vostel/signaling/messages.hpp"
#include "vostel/viewer_core/central.hpp"

namespace vostel::app_core {

namespace vc = viewer_core;
namespace sig = signaling;
namespace asio = boost::asio;

namespace {

constexpr std::string_view no_answer = "el equipo que tiene que mandar el paquete no respondió";

// The next event of the route, or nothing once `left` has passed (timed_out set).
rt::Task<std::optional<sig::SignalEvent>> next_event(vc::Route& route, std::chrono::steady_clock::duration left,
                                                     bool& timed_out) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, left);
  // Whichever finishes first cancels the other; index 0 is the route's event, index 1 the timer.
  auto which = co_await (vc::signal_event_recv(route) || timer.async_wait(asio::use_awaitable));
  if (which.index() == 1) {
    // The flag is needed because a route whose queue has ended also yields an empty optional.
    timed_out = true;
    co_return std::nullopt;
  }
  co_return std::get<0>(std::move(which));
}

// Reads the route until a "wol_result" or an "error" arrives, the queue ends or time runs out;
// messages of other types are passed over.
rt::Task<Answer> await_result(vc::Route& route, std::chrono::steady_clock::duration wait) {
  // Fixed once, so unrelated messages do not prolong the wait: with 10 s allowed and one arriving
  // after 4 s, the next read gets 6 s.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return Answer::error(std::string(no_answer));
    bool timed_out = false;
    std::optional<sig::SignalEvent> event = co_await next_event(route, deadline - now, timed_out);
    if (timed_out) co_return Answer::error(std::string(no_answer));
    // Empty without a timeout: the route's queue is over and no result can follow.
    if (!event) co_return Answer::error("se cortó la conexión con el servidor");
    auto* message = std::get_if<sig::SignalEvent::Message>(&event->event);
    if (!message) continue;  // Closed: the end of the queue follows
    const sig::Envelope& envelope = message->envelope;
    if (envelope.t == "error") {
      auto payload = sig::deserialize_error_payload(envelope);
      if (!payload) co_return Answer::error(payload.error().to_string());
      co_return Answer::error(payload->code + ": " + payload->message);
    }
    if (envelope.t == "wol_result") {
      auto result = sig::deserialize_wol_result(envelope);
      if (!result) co_return Answer::error(result.error().to_string());
      // Success carries no data, so the answer is null; a refusal becomes an error with the
      // device's reason, or "sin motivo" when it gave none.
      if (result->sent) co_return Answer::null();
      co_return Answer::error("no se pudo mandar el paquete: " + result->reason.value_or("sin motivo"));
    }
  }
}

// `link` and `route` are references held across suspensions, so the caller must keep both alive
// until this task ends. A message that cannot be built or sent ends it before any waiting.
rt::Task<Answer> request_and_wait(const vc::CentralLink& link, vc::Route& route, WakeArgs args,
                                  std::chrono::steady_clock::duration wait) {
  auto subscribe = sig::new_signaling_message("presence_subscribe", sig::to_json(sig::PresenceSubscribe{{args.intermediario}}));
  if (!subscribe) co_return Answer::error(subscribe.error().to_string());
  if (auto sent = co_await vc::central_send(link, std::move(*subscribe)); !sent)
    co_return Answer::error(sent.error().to_string());

  // Moves three fields out of `args` but leaves `intermediario`, which still has to address the
  // envelope below.
  sig::WolRequest request{std::move(args.objetivo), std::move(args.mac), std::move(args.broadcast)};
  auto wol = sig::new_signaling_message("wol_request", sig::to_json(request));
  if (!wol) co_return Answer::error(wol.error().to_string());
  sig::Envelope addressed = std::move(*wol).with_to(args.intermediario);
  if (auto sent = co_await vc::central_send(link, std::move(addressed)); !sent)
    co_return Answer::error(sent.error().to_string());
  // The wait starts only now: connecting and registering are not counted.
  co_return co_await await_result(route, wait);
}

}  // namespace

// `state` and `args` are taken by value so that the coroutine owns them while suspended.
rt::Task<Answer> despertar(std::shared_ptr<AppState> state, WakeArgs args, std::chrono::steady_clock::duration wait) {
  auto central = vc::central_for_url(state->core, signal_url(*state));
  auto link = co_await vc::central_connect(central);
  // No route exists yet at this point, so a failed connection has nothing to undo.
  if (!link) co_return Answer::error(link.error().to_string());
  // A waiter of its own beside any session with the intermediary, which keeps its route.
  vc::Route route = co_await vc::central_add_route(**link, args.intermediario);
  // The route is registered before anything is sent, so even an immediate reply finds its waiter.
  // `args` can be moved now, as the route has already been given the device id.
  Answer answer = co_await request_and_wait(**link, route, std::move(args), wait);
  // Send failures, refusals and timeouts all come back as an Answer, so each of them passes
  // through here and the route is removed before the caller gets the result.
  co_await vc::central_remove_route(**link, route);
  co_return answer;
}

}  // namespace vostel::app_core
