// The user's commands on an established attempt: the sealed message each becomes on its channel,
// the ones split to fit a data-channel message, and the ones too big to send.

#include <gtest/gtest.h>

#include <cmath>

#include "established_attempt.hpp"
#include "vostel/crypto/base64.hpp"

namespace vostel::viewer_core::attempt_test {
namespace {

using AttemptCommands = EstablishedAttempt;

constexpr std::array<ChannelId, 3> all_channels{ChannelId::Control, ChannelId::Input, ChannelId::Bulk};

TEST_F(AttemptCommands, APlainCommandBecomesItsMessageOnItsChannelAlone) {
  struct Case {
    SessionCommand command;
    ChannelId channel;
    json message;
  };
  const float nan = std::nanf("");
  const std::vector<Case> cases{
      {cmd::Display{"single", "1"}, ChannelId::Control,
       message("display.select", {{"encode_visible_only", false}, {"mode", "single"}, {"monitor", "1"}})},
      {cmd::Display{"all", std::nullopt}, ChannelId::Control,
       message("display.select", {{"encode_visible_only", false}, {"mode", "all"}, {"monitor", nullptr}})},
      {cmd::Quality{2000, std::nullopt, true}, ChannelId::Control,
       message("quality.set", {{"adaptive", true}, {"bitrate_kbps", 2000}, {"fps", nullptr}})},
      {cmd::Input{LoteInput{"0", 17, {json{{"k", "a"}}, json{{"k", "b"}}}}}, ChannelId::Input,
       message("input.batch", {{"events", json::array({{{"k", "a"}}, {{"k", "b"}}})}, {"monitor", "0"}, {"t0", 17}})},
      {cmd::TermOpen{"t1", "bash", 80, 24, true}, ChannelId::Control,
       message("term.open", {{"cols", 80}, {"elevated", true}, {"rows", 24}, {"shell", "bash"}, {"term_id", "t1"}})},
      {cmd::TermInput{"t1", "ls -l\n"}, ChannelId::Control,
       message("term.input", {{"data", crypto::b64_encode(std::string_view("ls -l\n"))}, {"term_id", "t1"}})},
      {cmd::TermResize{"t1", 100, 30}, ChannelId::Control,
       message("term.resize", {{"cols", 100}, {"rows", 30}, {"term_id", "t1"}})},
      {cmd::TermClose{"t1"}, ChannelId::Control, message("term.close", {{"term_id", "t1"}})},
      {cmd::ClipboardPolicy{"both"}, ChannelId::Control, message("clipboard.policy", {{"direction", "both"}})},
      {cmd::ClipboardPush{"hola {x}"}, ChannelId::Control, message("clipboard.push", {{"text", "hola {x}"}})},
      {cmd::FileList{"/home"}, ChannelId::Bulk, message("file.list", {{"path", "/home"}})},
      {cmd::FileCancel{"t_1"}, ChannelId::Bulk,
       message("file.cancel", {{"reason", "cancelado por el usuario"}, {"transfer_id", "t_1"}})},
      {cmd::InputSpecial{"ctrl_alt_del"}, ChannelId::Control, message("input.special", {{"action", "ctrl_alt_del"}})},
      {cmd::TunnelClose{"tn_1"}, ChannelId::Bulk, message("tunnel.close", {{"tunnel_id", "tn_1"}})},
      {cmd::AnnotBegin{"0"}, ChannelId::Control, message("annot.begin", {{"monitor", "0"}})},
      {cmd::AnnotStroke{"s1", "pen", "#ff0000", {{0.5f, 0.25f}, {nan, 1.0f}}}, ChannelId::Control,
       message("annot.stroke", {{"color", "#ff0000"},
                                {"points", json::array({{{"x", 0.5}, {"y", 0.25}}, {{"x", nullptr}, {"y", 1.0}}})},
                                {"stroke_id", "s1"},
                                {"tool", "pen"},
                                {"width", 3.0}})},
      {cmd::AnnotClear{}, ChannelId::Control, message("annot.clear")},
      {cmd::AnnotEnd{}, ChannelId::Control, message("annot.end")},
      {cmd::InputState{true}, ChannelId::Control, message("input.state", {{"local_input_blocked", true}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(command_name(c.command)));
    start();
    EXPECT_EQ(outcome(command(c.command)), "continue");
    for (auto channel : all_channels)
      EXPECT_EQ(viewer_sent(channel), channel == c.channel ? std::vector<json>{c.message} : std::vector<json>{})
          << rtc::channel_label(channel);
    EXPECT_TRUE(events().empty());
  }
}

// Refused whole, with the size it would have had: a part of a clipboard or a path is worth nothing.
TEST_F(AttemptCommands, ACommandTooBigForOneMessageIsRefusedAndNothingIsSent) {
  const std::string big(70000, 'c');
  struct Case {
    SessionCommand command;
    std::string empty_message;  // its JSON with an empty text, an id and a time
  };
  const std::vector<Case> cases{
      {cmd::ClipboardPush{big}, R"({"d":{"text":""},"id":"m_0123456789","t":"clipboard.push","ts":1797473836472,"v":1})"},
      {cmd::FileList{big}, R"({"d":{"path":""},"id":"m_0123456789","t":"file.list","ts":1797473836472,"v":1})"},
      {cmd::TermClose{big}, R"({"d":{"term_id":""},"id":"m_0123456789","t":"term.close","ts":1797473836472,"v":1})"},
      {cmd::FileCancel{big},
       R"({"d":{"reason":"cancelado por el usuario","transfer_id":""},"id":"m_0123456789","t":"file.cancel","ts":1797473836472,"v":1})"},
      {cmd::TunnelClose{big}, R"({"d":{"tunnel_id":""},"id":"m_0123456789","t":"tunnel.close","ts":1797473836472,"v":1})"},
      // Measured with the longest port, before any listener is opened.
      {cmd::TunnelOpen{big, 22, 0},
       R"({"d":{"local_port":65535,"remote_host":"","remote_port":22,"tunnel_id":"tn_012345"},"id":"m_0123456789","t":"tunnel.open","ts":1797473836472,"v":1})"},
  };
  for (const auto& c : cases) {
    const std::string name(command_name(c.command));
    SCOPED_TRACE(name);
    start();
    EXPECT_EQ(outcome(command(c.command)), "continue");
    const std::size_t frame = c.empty_message.size() + big.size() + crypto::frame_overhead;
    EXPECT_EQ(events(), (std::vector<json>{{{"tipo", "aviso"},
                                            {"codigo", "orden_demasiado_grande"},
                                            {"mensaje", "la orden " + name + " no se mandó: el mensaje de " +
                                                            std::to_string(frame) + " bytes supera el máximo de 65536"}}}));
    for (auto channel : all_channels) EXPECT_TRUE(viewer_sent(channel).empty()) << rtc::channel_label(channel);
  }
}

TEST_F(AttemptCommands, ALongInputBatchGoesAsSeveralThatTogetherHoldEveryEventInOrder) {
  start();
  LoteInput batch{"1", 99, {}};
  for (int i = 0; i < 3000; ++i) batch.events.push_back({{"kind", "move"}, {"n", i}, {"x", i % 1920}, {"y", i % 1080}});
  EXPECT_EQ(outcome(command(cmd::Input{batch})), "continue");
  const auto sent = viewer_sent(ChannelId::Input);
  ASSERT_GT(sent.size(), 1u);
  std::vector<json> events_sent;
  for (const auto& m : sent) {
    EXPECT_EQ(m["t"], "input.batch");
    EXPECT_EQ(m["d"]["monitor"], "1");
    EXPECT_EQ(m["d"]["t0"], 99);
    for (const auto& e : m["d"]["events"]) events_sent.push_back(e);
  }
  EXPECT_EQ(events_sent, batch.events);
  for (const auto& frame : peer->channel(ChannelId::Input).sent()) EXPECT_LE(frame.size(), rtc::max_message_bytes);
}

// A stroke's later pieces continue from the point the piece before ended, as strokes of their own.
TEST_F(AttemptCommands, ALongStrokeGoesAsPiecesThatOverlapByOnePoint) {
  start();
  cmd::AnnotStroke stroke{"s", "pen", "#00ff00", {}};
  for (int i = 0; i < 5000; ++i) stroke.points.emplace_back(static_cast<float>(i) / 8, 0.5f);
  EXPECT_EQ(outcome(command(stroke)), "continue");
  const auto sent = viewer_sent(ChannelId::Control);
  ASSERT_GT(sent.size(), 1u);
  std::vector<double> xs;
  for (std::size_t r = 0; r < sent.size(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(sent[r]["d"]["stroke_id"], r == 0 ? std::string("s") : "s-" + std::to_string(r));
    const auto& points = sent[r]["d"]["points"];
    ASSERT_FALSE(points.empty());
    if (r > 0) {
      EXPECT_EQ(points.front()["x"].get<double>(), xs.back());
    }
    for (std::size_t i = r > 0 ? 1 : 0; i < points.size(); ++i) xs.push_back(points[i]["x"].get<double>());
  }
  ASSERT_EQ(xs.size(), stroke.points.size());
  for (std::size_t i = 0; i < xs.size(); ++i) ASSERT_EQ(xs[i], stroke.points[i].first) << i;
}

// A later piece of a stroke carries a longer id ("s-1"): each piece is measured with the id it goes
// with, so the channel refuses none, even where a full piece ends within the suffix's length of the
// limit.
TEST_F(AttemptCommands, EveryPieceOfALongStrokeFitsWithTheIdItIsSentWith) {
  const std::pair<float, float> point{0.5f, 0.5f};  // {"x":0.5,"y":0.5}: 17 bytes, and a comma
  auto stroke = [&](const std::string& id, std::size_t points) {
    return cmd::AnnotStroke{id, "pen", "#00ff00", std::vector<std::pair<float, float>>(points, point)};
  };
  // The id for which as many points as fit leave less room than "-1" takes, found from the size of
  // the empty stroke's frame: its points would go where the empty list is.
  std::string id;
  std::size_t per_piece = 0;
  for (std::size_t length = 1; length <= 18 && id.empty(); ++length) {
    start();
    ASSERT_EQ(outcome(command(stroke(std::string(length, 's'), 0))), "continue");
    const std::size_t room = rtc::max_message_bytes - peer->channel(ChannelId::Control).sent().at(0).size();
    const std::size_t fit = (room + 1) / 18;
    if (room - (18 * fit - 1) < 2) {
      id = std::string(length, 's');
      per_piece = fit;
    }
  }
  ASSERT_FALSE(id.empty());

  start();
  const auto long_stroke = stroke(id, 3 * per_piece);
  EXPECT_EQ(outcome(command(long_stroke)), "continue");
  const auto sent = viewer_sent(ChannelId::Control);
  ASSERT_GE(sent.size(), 3u);
  std::size_t points = 0;
  for (std::size_t r = 0; r < sent.size(); ++r) {
    EXPECT_EQ(sent[r]["d"]["stroke_id"], r == 0 ? id : id + "-" + std::to_string(r));
    points += sent[r]["d"]["points"].size() - (r > 0 ? 1 : 0);
  }
  EXPECT_EQ(points, long_stroke.points.size());
  for (const auto& frame : peer->channel(ChannelId::Control).sent()) EXPECT_LE(frame.size(), rtc::max_message_bytes);
}

// The device closes the channel while a split command is on its way: the attempt ends with the
// channel's refusal, after the pieces that went out before it.
TEST_F(AttemptCommands, ASplitCommandWhoseChannelClosesMidwayEndsTheAttemptWithTheRefusal) {
  LoteInput batch{"0", 1, {}};
  for (int i = 0; i < 5000; ++i) batch.events.push_back({{"kind", "move"}, {"x", i}, {"y", i}});
  struct Case {
    SessionCommand command;
    ChannelId channel;
  };
  const std::vector<Case> cases{
      {cmd::Input{batch}, ChannelId::Input},
      {cmd::AnnotStroke{"s", "pen", "#00ff00", std::vector<std::pair<float, float>>(8000, {0.5f, 0.5f})}, ChannelId::Control},
  };
  for (const auto& c : cases) {
    for (std::size_t after : {0u, 1u, 2u}) {
      SCOPED_TRACE(std::string(command_name(c.command)) + " closing after " + std::to_string(after));
      start();
      peer->channel(c.channel).close_after(after);
      EXPECT_EQ(outcome(command(c.command)),
                "error: mandando por " + std::string(rtc::channel_label(c.channel)) + ": el canal está cerrado");
      EXPECT_EQ(peer->channel(c.channel).sent().size(), after);
    }
  }
}

// Terminal input is a byte stream: pieces that decode back to the text, none split inside a
// character.
TEST_F(AttemptCommands, LongTerminalInputGoesInPiecesThatEndOnCharacterBoundaries) {
  start();
  std::string text;
  while (text.size() < 200000) text += "ñandú €uro ";
  EXPECT_EQ(outcome(command(cmd::TermInput{"t1", text})), "continue");
  const auto sent = viewer_sent(ChannelId::Control);
  ASSERT_GT(sent.size(), 1u);
  std::string joined;
  for (const auto& m : sent) {
    ASSERT_EQ(m["t"], "term.input");
    EXPECT_EQ(m["d"]["term_id"], "t1");
    auto piece = crypto::b64_decode(m["d"]["data"].get<std::string>());
    ASSERT_TRUE(piece);
    ASSERT_FALSE(piece->empty());
    EXPECT_NE(piece->front() & 0xC0, 0x80) << "a piece starts inside a character";
    joined.append(piece->begin(), piece->end());
  }
  EXPECT_EQ(joined, text);
}

}  // namespace
}  // namespace vostel::viewer_core::attempt_test
