// The spine of an attempt: set-up, the one main loop, the phase changes and the one ending path.

#include <boost/asio/this_coro.hpp>

#include "attempt.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/select.hpp"

namespace vostel::viewer_core {

namespace asio = boost::asio;
using detail::Attempt;
using detail::Flow;
using detail::Step;

// Moves its arguments into an Attempt, runs it to its end and returns the AttemptEnd by value, so
// the result outlives the attempt that produced it.
rt::Task<AttemptEnd> drive_session(SessionParams params, std::optional<std::string> stored_fingerprint,
                               std::shared_ptr<Central> central, std::shared_ptr<SessionHandle> handle,
                               ProgressSender events, std::shared_ptr<ResolvedDeviceSlot> resolved,
                               crypto::Identity identity, AttemptOptions options) {
  detail::AttemptInputs inputs{std::move(params), std::move(stored_fingerprint), std::move(central), std::move(handle),
                               std::move(events),  std::move(resolved),           std::move(identity)};
  // Held by pointer so that it can be destroyed at a chosen point below, and not whenever this
  // coroutine's frame goes away.
  auto attempt = std::make_unique<Attempt>(std::move(inputs), std::move(options));
  AttemptEnd ended = co_await attempt->run();
  // Releasing the attempt drops its senders, registries and key material before the caller goes on.
  attempt.reset();
  co_return ended;
}

namespace detail {

namespace {

// Exactly nine ASCII digits, the form the server registers devices under.
bool is_device_id(const std::string& text) { return text.size() == 9 && crypto::parse_device_id(text).has_value(); }

// A wait as the endings say it: "30 s", or in milliseconds when it is not whole seconds.
std::string wait_text(std::chrono::steady_clock::duration wait) {
  // The cast drops anything below a millisecond, so 30000 ms gives "30 s", 1500 ms gives "1500 ms"
  // and 500 microseconds gives "0 s".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

// Creates both ends of the four queues an attempt works with and returns them as one bundle, which
// the constructor stores before it hands the tunnel sender on.
AttemptQueues make_attempt_queues() {
  auto [events_tx, events_rx] = rt::make_queue<rtc::SessionEvent>(SESSION_EVENT_CAPACITY);
  auto [hashed_tx, hashed_rx] = rt::make_queue<HashedFile>(HASHED_FILE_CAPACITY);
  auto [tunnel_tx, tunnel_rx] = rt::make_queue<ses::TunnelEvent>(TUNNEL_QUEUE_CAPACITY);
  // One slot is enough because the item carries no value: a single waiting signal says as much as
  // several.
  auto [drained_tx, drained_rx] = rt::make_queue<std::monostate>(1);
  return AttemptQueues{std::move(events_tx), std::move(events_rx), std::move(hashed_tx),  std::move(hashed_rx),
                       std::move(tunnel_tx), std::move(tunnel_rx), std::move(drained_tx), std::move(drained_rx)};
}

// Drops the transfer from the registry, the uploads and the progress records. The id is still read
// after the uploads entry is erased, so it must not refer to a string owned by that entry.
void Transfers::cancel(const std::string& id) {
  ses::cancel_transfer(registry, id);
  uploads.erase(id);
  progress.forget(id);
}

Attempt::Attempt(AttemptInputs inputs, AttemptOptions options)
    : Attempt(std::move(inputs), std::move(options), downloads_folder()) {}

// The tunnels take their sender out of queues_, so queues_ has to be declared before tunnels_ in
// the class: members are initialised in declaration order, whatever order is written here.
Attempt::Attempt(AttemptInputs inputs, AttemptOptions options, std::string downloads)
    : inputs_(std::move(inputs)),
      options_(std::move(options)),
      queues_(make_attempt_queues()),
      transfers_(std::move(downloads)),
      tunnels_(std::move(queues_.tunnel_events_tx)) {
  // An empty peer option means the real opener; a caller that supplies its own keeps it.
  if (!options_.peer) options_.peer = open_viewer_peer;
}

// Raises the cancel flag of each hashing job still listed, without waiting for the job to notice
// it.
Attempt::~Attempt() {
  for (auto& [id, cancelled] : transfers_.hashing) cancelled->store(true);
}

// Builds an attempt that starts directly in Authentication, from a peer and keys the caller
// already has. It copies the stop signal itself because set_up does not run here, and for the same
// reason no link, route or command queue is installed.
Result<std::unique_ptr<Attempt>> Attempt::established(AttemptInputs inputs, AttemptOptions options, ViewerPeer peer,
                                                      crypto::SessionKeys keys, std::string downloads) {
  std::unique_ptr<Attempt> attempt(new Attempt(std::move(inputs), std::move(options), std::move(downloads)));
  attempt->stop_ = attempt->inputs_.handle->stop;
  // Read here because the peer is moved into the phase further down.
  attempt->session_id_ = peer.session_id;
  // When this fails the error is returned and the half-built attempt is destroyed with its
  // unique_ptr.
  auto secured = secure(std::move(keys));
  if (!secured) return fail(secured.error());
  // Placed straight in the phase: the steps before it have nothing to leave behind here.
  attempt->phase_.emplace<phase::Authentication>(phase::Authentication{std::move(peer), std::move(*secured), {}});
  return attempt;
}

// Feeds one event straight to its handler, bypassing the queue and the select in pass. The handler
// takes an optional, and it is built as a named local so that no temporary is made inside the
// co_await.
rt::Task<Step> Attempt::take(rtc::SessionEvent event) {
  std::optional<rtc::SessionEvent> item(std::move(event));
  co_return co_await on_session_event(std::move(item));
}

// The same direct path for a command, which skips the handle's command_slot.
rt::Task<Step> Attempt::take(SessionCommand command) {
  std::optional<SessionCommand> item(std::move(command));
  co_return co_await on_command(std::move(item));
}

// The same direct path for a finished hash.
rt::Task<Step> Attempt::take(HashedFile file) {
  std::optional<HashedFile> item(std::move(file));
  co_return co_await on_hashed_file(std::move(item));
}

// --- phases and endings ---------------------------------------------------------------------------

Status Attempt::enter(PhaseData next) {
  // Read before the assignment below replaces phase_. The target comes from the variant index, so
  // the Phase enumerators must keep the order of PhaseData's alternatives.
  const Phase from = phase();
  const auto to = static_cast<Phase>(next.index());
  // A refused change leaves phase_ as it was and destroys only the data of the phase that was not
  // entered.
  if (!phase_change_allowed(from, to)) {
    log::error("vostel_viewer_core", "cambio de fase no permitido",
               {{"de", std::string(phase_name(from))}, {"a", std::string(phase_name(to))}});
    return fail("cambio de fase no permitido: de " + std::string(phase_name(from)) + " a " + std::string(phase_name(to)));
  }
  log::debug("vostel_viewer_core", "fase del intento",
             {{"de", std::string(phase_name(from))}, {"a", std::string(phase_name(to))}});
  // The previous phase's data is destroyed here, so pointers obtained from peer() or secured()
  // must not be used after a change of phase.
  phase_ = std::move(next);
  return {};
}

// Records the result in ended_, which run hands out, and returns Flow::Ended to stop the loop. The
// rule of the given ending decides whether the peer is closed, the route removed and the outcome a
// failure.
rt::Task<Step> Attempt::end(Ending ending, std::string detail, std::string code, std::optional<Error> failure) {
  // An attempt ends once: the first ending stands.
  if (phase() == Phase::Ending) co_return Flow::Ended;
  const EndingRule rule = ending_rule(ending);
  log::debug("vostel_viewer_core", "fin del intento", {{"causa", std::string(ending_name(ending))}});
  // Allowed from every other phase; leaving the phase wipes whatever key material it held.
  std::optional<ViewerPeer> kept;
  // The peer lives inside the current phase, so it is taken out before the change and carried into
  // Ending, where close_peer finds it again through peer().
  if (peer()) kept = take_peer();
  (void)enter(phase::Ending{std::move(kept)});
  // Runs with the phase already set to Ending, so another call to end during this wait returns at
  // once and changes nothing.
  if (rule.close_peer) co_await close_peer();
  if (rule.remove_route) co_await remove_route();
  ended_.motivo = ending_motivo(ending, detail);
  // An explicit error takes precedence over the one the rule would build; with neither, the
  // outcome keeps its initial value.
  if (failure) ended_.outcome = fail(std::move(*failure));
  else if (rule.fails) ended_.outcome = fail(ending_error(ending, detail, code));
  co_return Flow::Ended;
}

rt::Task<Step> Attempt::end(Error failure) {
  // The text is made first because the error is moved away on the next line.
  std::string text = failure.to_string();
  std::optional<Error> cause(std::move(failure));
  co_return co_await end(Ending::Failed, std::move(text), std::string(), std::move(cause));
}

// Points into the current phase, so only Authentication and Steady give a result and the pointer
// lasts no longer than that phase.
Secured* Attempt::secured() {
  if (auto* a = std::get_if<phase::Authentication>(&phase_)) return &a->secured;
  if (auto* s = std::get_if<phase::Steady>(&phase_)) return &s->secured;
  return nullptr;
}

ViewerPeer* Attempt::peer() {
  return std::visit(
      [](auto& data) -> ViewerPeer* {
        // Chosen at compile time for each phase: no peer member gives null, a plain ViewerPeer
        // gives its address, and an optional one gives its address only when filled. The stated
        // return type lets the null and pointer branches coexist.
        if constexpr (!requires { data.peer; }) return nullptr;
        else if constexpr (std::is_same_v<decltype(data.peer), ViewerPeer>) return &data.peer;
        else return data.peer ? &*data.peer : nullptr;  // the ending's, if it kept one
      },
      phase_);
}

// Leaves a moved-from peer behind in the phase, so the caller should enter another phase next.
// Without a peer it returns a default ViewerPeer.
ViewerPeer Attempt::take_peer() {
  ViewerPeer* current = peer();
  return current ? std::move(*current) : ViewerPeer{};
}

// Only the two phases that wait on the device have a deadline; pass compares it with the clock on
// its timer ticks.
std::optional<Deadline> Attempt::device_deadline() const {
  if (auto* w = std::get_if<phase::WaitingForDevice>(&phase_)) return w->deadline;
  if (auto* p = std::get_if<phase::PeerConnection>(&phase_)) return p->offer_deadline;
  return std::nullopt;
}

// --- helpers --------------------------------------------------------------------------------------

rt::Task<void> Attempt::paso(const char* id, const char* estado) {
  co_await report<ev::Paso>(id, estado, std::nullopt);
}

rt::Task<void> Attempt::remove_route() {
  // An attempt may end before it has connected or added its route, and then there is nothing to
  // remove.
  if (link_ && route_) co_await central_remove_route(*link_, *route_);
}

rt::Task<void> Attempt::close_peer() {
  ViewerPeer* current = peer();
  // An ending can come before any connection was opened, so both the peer and its connection are
  // checked.
  if (!current || !current->connection) co_return;
  // A failure to close changes nothing for the ending that asked for it.
  (void)co_await current->connection->close();
}

// --- set-up and the main loop ---------------------------------------------------------------------

rt::Task<AttemptEnd> Attempt::run() {
  // Continue leads into the loop, Ended skips it because end has already filled ended_, and an
  // error skips it too and is turned into an ending below.
  Step step = co_await set_up();
  if (step && *step == Flow::Continue) {
    // Made once outside the loop: a timer built anew in each pass would start over whenever an
    // event arrived.
    rt::Interval timer(co_await asio::this_coro::executor, ROUTE_REPORT_PERIOD);
    while (step && *step == Flow::Continue) step = co_await pass(timer);
  }
  // A handler's failure ends the attempt like any other ending, with its error as the cause.
  if (!step) (void)co_await end(std::move(step.error()));
  // Moves the result out, so run is meant to be called once per attempt.
  co_return std::move(ended_);
}

// Installs the command queue, checks the target, connects, adds the route, sends the connect
// request and enters WaitingForDevice. Each early return either ends the attempt or hands its
// error to run.
rt::Task<Step> Attempt::set_up() {
  stop_ = inputs_.handle->stop;
  target_ = inputs_.params.device_id;
  {
    // A fresh queue for this attempt; storing its sender in the handle replaces the one an earlier
    // attempt left there. The block releases command_lock before the slower steps begin.
    auto [tx, rx] = rt::make_queue<SessionCommand>(COMMAND_QUEUE_CAPACITY);
    commands_ = std::move(rx);
    auto lock = co_await inputs_.handle->command_lock.lock();
    inputs_.handle->command_slot = std::move(tx);
  }
  // A stop that came before this attempt installed itself is never missed.
  if (stop_.fired()) co_return co_await end(Ending::Stopped);

  // The target is refused before anything goes out: the server would never answer for it.
  const auto& params = inputs_.params;
  // With a one-time code an empty target passes, since the device may not be known yet, but a
  // non-empty one must still be valid. So a code with "" goes on, a code with "12345" is refused,
  // and "" without a code is refused.
  if (params.one_time_code ? !target_.empty() && !is_device_id(target_) : !is_device_id(target_))
    co_return co_await end(Ending::InvalidTarget, target_);

  co_await paso("signaling", "active");
  auto link = co_await central_connect(inputs_.central, stop_);
  // Tested before the link's result, so a connection cut short by the stop counts as Stopped and
  // not as a failure.
  if (stop_.fired()) co_return co_await end(Ending::Stopped);
  if (!link) co_return fail(link.error());
  link_ = *link;
  // The route exists before the connect request goes out, so a quick answer already has a waiter.
  route_.emplace(co_await central_add_route(*link_, target_));
  own_device_id_ = link_->device_id;
  ice_servers_ = link_->ice_servers;
  co_await paso("signaling", "done");
  co_await paso("p2p", "active");
  if (auto sent = co_await send_connect_request(); !sent) co_return fail(sent.error());
  // The wait for the device starts counting only after the request was sent.
  if (auto entered = enter(phase::WaitingForDevice{std::chrono::steady_clock::now() + options_.device_answer_wait});
      !entered)
    co_return fail(entered.error());
  co_return Flow::Continue;
}

// Handles one thing and returns: a pending verification first, then one replayed signal, and
// otherwise whichever of the seven sources the select yields.
rt::Task<Step> Attempt::pass(rt::Interval& timer) {
  // While verifying, verification_pass takes over the whole pass and the select below is not
  // reached.
  if (auto* handshake = std::get_if<phase::Handshake>(&phase_))
    if (auto* verifying = std::get_if<phase::Verifying>(&handshake->step)) co_return co_await verification_pass(*verifying);
  // Replayed signals go one per pass and ahead of the select, so they are handled before newer
  // ones from the route.
  if (auto* auth = std::get_if<phase::Authentication>(&phase_); auth && !auth->replay.empty()) {
    // Moved into a local before pop_front destroys the element; the handler may also change the
    // phase, which would destroy the replay queue itself.
    std::optional<SignalEvent> item = std::move(auth->replay.front());
    auth->replay.pop_front();
    co_return co_await on_signal_event(std::move(item));
  }
  // Tunnel bytes are taken only while the bulk channel is not backed up, so a fast local writer
  // waits on its socket instead of filling the stack's buffer.
  auto bulk_has_room = [this] {
    // Without a peer there is no channel to be backed up, so the gate stays open.
    ViewerPeer* current = peer();
    return !current || !rtc::channel_congested(*current->channels, rtc::ChannelId::Bulk);
  };
  // The order of these sources fixes the case numbers and std::get indexes below, so they must
  // change together. The route must already be set, which set_up does before the loop starts.
  auto ready = co_await rt::select(rt::from_gated(queues_.tunnel_events, queues_.bulk_drained, bulk_has_room),
                                   rt::from(timer), rt::from(stop_), rt::from(route_->receiver), rt::from(commands_),
                                   rt::from(queues_.session_events), rt::from(queues_.hashed));
  switch (ready.index()) {
    case 0: co_return co_await on_tunnel_event(std::move(std::get<0>(ready)));
    case 1:
      // Deadlines are looked at only on a tick, so one that expires between two ticks ends the
      // attempt at the next.
      if (auto deadline = device_deadline(); deadline && std::chrono::steady_clock::now() >= *deadline) {
        // Only PeerConnection and WaitingForDevice yield a deadline, so anything but the former
        // means the device never answered.
        const Ending ending = phase() == Phase::PeerConnection ? Ending::NoOffer : Ending::NoAnswer;
        // Reports the configured wait, not the time that really passed.
        co_return co_await end(ending, wait_text(options_.device_answer_wait));
      }
      co_await on_tick();
      co_return Flow::Continue;
    case 2: co_return co_await end(Ending::Stopped);
    case 3: co_return co_await on_signal_event(std::move(std::get<3>(ready)));
    case 4: co_return co_await on_command(std::move(std::get<4>(ready)));
    case 5: co_return co_await on_session_event(std::move(std::get<5>(ready)));
    default: co_return co_await on_hashed_file(std::move(std::get<6>(ready)));
  }
}

// Looks up the connection's current route and reports it as progress; without a peer or a
// recognisable route the tick does nothing.
rt::Task<void> Attempt::on_tick() {
  ViewerPeer* current = peer();
  if (!current) co_return;
  auto report = co_await current->connection->stats();
  auto route = route_from_stats(report);
  if (!route) co_return;
  std::string key = route_key(*route);
  // The log gets a line only for the first route or a changed one, while the progress event below
  // goes out on each tick that finds a route.
  if (!last_route_key_ || *last_route_key_ != key)
    log::info("vostel_viewer_core", "ruta de la sesión",
              {{"via", route->via}, {"local", route->local}, {"remoto", route->remoto}});
  last_route_key_ = std::move(key);
  // Moves the route away, so the key and the log line have to be made before this.
  ProgressEvent event(std::move(*route));
  co_await emit(inputs_.events, std::move(event));
}

}  // namespace detail
}  // namespace vostel::viewer_core
