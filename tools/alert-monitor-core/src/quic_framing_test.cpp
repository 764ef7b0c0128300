/*
 * Checks URL and port parsing, the control-stream texts, UTF-8 faults and the stream readers on
 * in-memory bytes, with no socket or event loop. Most tests walk a table of cases under
 * SCOPED_TRACE, so a failure names its case. Small helpers build wire bytes, either as whole
 * frames or as a bare length prefix that can announce more than is sent. The reader tests feed the
 * same bytes in different pieces and compare both the result and the count of bytes taken. The
 * MessageStreams tests add arrival order, memory held and credit on top.
 */
#include "alert_monitor_core/quic_framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace alert_monitor::quic {
namespace {

// The span only views the text, so the text must outlive its use. A temporary passed straight into
// a feed call lives until that call is over.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Builds a complete message as sent on the wire: a 15-byte payload is preceded by the bytes 0, 0,
// 0, 15.
std::string framed(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out += payload;
  return out;
}

// The prefix alone, so that a test can announce one length and then send less, or nothing.
std::string length_prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// ---- parse_quic_url ----

TEST(ParseQuicUrl, RejectsBadUrlsWithTheirTexts) {
  struct Case {
    const char* name;
    const char* url;
    const char* error;
  };
  // Each text pins down which check fires first. "[::1]" is no literal without "]:", so it is
  // split at its last colon and the port reads "1]": the digit is accepted, the bracket is not.
  // For 70000 the limit is passed at the fifth digit.
  const Case cases[] = {
      {"upper-case scheme", "QUIC://host:4433", "QUIC URL must start with quic://"},
      {"other scheme", "wss://host:4433", "QUIC URL must start with quic://"},
      {"no port", "quic://host", "QUIC URL must include port: host"},
      {"empty rest", "quic://", "QUIC URL must include port: "},
      {"empty port", "quic://host:", "Invalid port '': cannot parse integer from empty string"},
      {"port too large", "quic://host:70000",
       "Invalid port '70000': number too large to fit in target type"},
      {"path after port", "quic://host:4433/alerts",
       "Invalid port '4433/alerts': invalid digit found in string"},
      {"negative port", "quic://host:-1", "Invalid port '-1': invalid digit found in string"},
      {"lone plus", "quic://host:+", "Invalid port '+': invalid digit found in string"},
      {"bracketed v6 without port", "quic://[::1]",
       "Invalid port '1]': invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_quic_url(c.url);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

TEST(ParseQuicUrl, AddressLiteralsNeedNoResolverAndNameThemselves) {
  struct Case {
    const char* name;
    const char* url;
    const char* address;
    std::uint16_t port;
    const char* server_name;
  };
  // The server name is the address text itself, without brackets for IPv6. Port 0 is a valid
  // number to the parser.
  const Case cases[] = {
      {"IPv4", "quic://192.0.2.7:4433", "192.0.2.7", 4433, "192.0.2.7"},
      {"IPv6", "quic://[2001:db8::1]:4433", "2001:db8::1", 4433, "2001:db8::1"},
      {"IPv6 loopback", "quic://[::1]:9", "::1", 9, "::1"},
      {"port zero", "quic://127.0.0.1:0", "127.0.0.1", 0, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_quic_url(c.url);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    ASSERT_TRUE(parsed->address.has_value());
    EXPECT_EQ(parsed->address->address().to_string(), c.address);
    // The port is held twice, in the endpoint and beside it, and both copies must agree.
    EXPECT_EQ(parsed->address->port(), c.port);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->server_name, c.server_name);
  }
}

// Reading the URL looks nothing up: a name that does not resolve reads like any other, and the
// consumer resolves it when it connects.
TEST(ParseQuicUrl, HostNamesAreKeptAsWrittenWithoutALookUp) {
  struct Case {
    const char* name;
    const char* url;
    const char* host;
    std::uint16_t port;
  };
  // These reach the host-name path for different reasons. The plus sign fails the digits-only test
  // for literals, "127.1" is not the four-part form inet_pton wants, and "::1:4433" is split at
  // its last colon, leaving "::1", which is no IPv4 address. An empty host is passed on as it is.
  const Case cases[] = {
      {"name", "quic://localhost:4433", "localhost", 4433},
      {"port with plus", "quic://localhost:+4433", "localhost", 4433},
      {"name that does not resolve", "quic://no-such-host.invalid:4433", "no-such-host.invalid",
       4433},
      {"short IPv4 form", "quic://127.1:4433", "127.1", 4433},
      {"IPv6 without brackets", "quic://::1:4433", "::1", 4433},
      {"empty host", "quic://:4433", "", 4433},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_quic_url(c.url);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_FALSE(parsed->address.has_value());
    EXPECT_EQ(parsed->server_name, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

TEST(ParsePort, AcceptsDecimalWithOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> value;
    const char* reason;
  };
  // "99999x" is too large because the limit is passed before the 'x' is read, whereas "12x" is
  // still small when its bad character comes. One plus is removed, so the second in "++1" counts
  // as a bad digit. Leading zeros do not add to the value.
  const Case cases[] = {
      {"4433", 4433, ""},
      {"+4433", 4433, ""},
      {"0", 0, ""},
      {"65535", 65535, ""},
      {"0004433", 4433, ""},
      {"65536", std::nullopt, "number too large to fit in target type"},
      {"99999x", std::nullopt, "number too large to fit in target type"},
      {"12x", std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto port = parse_port(c.text);
    // The reason column is compared only for refused texts; accepted ones leave it empty.
    if (c.value) {
      ASSERT_TRUE(port.has_value()) << port.error();
      EXPECT_EQ(*port, *c.value);
    } else {
      ASSERT_FALSE(port.has_value());
      EXPECT_EQ(port.error(), c.reason);
    }
  }
}

// ---- control stream lines ----

TEST(AuthLine, KeyGoesInVerbatimAndAnEmptyOneWithoutKey) {
  EXPECT_EQ(auth_line(std::string{"K"}), "{\"action\":\"auth\",\"api_key\":\"K\"}\n");
  EXPECT_EQ(auth_line(std::nullopt), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
  // The fixed text is 31 bytes including the newline, which is the base for the size check with a
  // key further down.
  EXPECT_EQ(auth_line(std::nullopt).size(), 31u);
  const std::string odd = "a\"b\\c";  // not escaped
  EXPECT_EQ(auth_line(odd), "{\"action\":\"auth\",\"api_key\":\"a\"b\\c\"}\n");
  // The key has five characters, so the line is 36 bytes; escaping would have made it longer.
  EXPECT_EQ(auth_line(odd).size(), 31u + odd.size());
  EXPECT_EQ(kPongLine, "{\"action\":\"pong\"}\n");
  EXPECT_EQ(kPongLine.size(), 18u);
}

TEST(CheckAuthReply, QuotedOkAnywhereAuthenticates) {
  struct Case {
    const char* reply;
    bool ok;
  };
  // The search includes the quotes and respects case, so a bare ok and "OK" both fail.
  const Case cases[] = {
      {"{\"status\":\"ok\"}", true},
      {"{\"result\":\"denied\",\"note\":\"ok\"}", true},
      {"\"ok\"", true},
      {"ok", false},
      {"{\"status\":\"OK\"}", false},
      {"{\"status\":\"error\",\"message\":\"invalid api key\"}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto checked = check_auth_reply(c.reply);
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!c.ok) {
      // The whole reply is repeated in the error; an empty reply leaves just the prefix with its
      // trailing space.
      EXPECT_EQ(checked.error().message(), std::string{"QUIC auth failed: "} + c.reply);
    }
  }
}

TEST(Utf8Error, DescribesTheFirstFault) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;
  };
  // The index is where the faulty sequence starts, and the length counts its bytes up to the
  // fault. In E2 82 'x' two bytes were fine, hence 2; in ED A0 the second byte is already out of
  // range, hence 1. A text that stops inside a sequence is incomplete instead: "abc" puts the cut
  // one at index 3.
  const Case cases[] = {
      {"ascii", "hello", std::nullopt},
      {"empty", "", std::nullopt},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"stray continuation", "ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"overlong", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", "x\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"bad third byte", "\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"bad fourth byte", "\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"cut short", "abc\xE2\x82", "incomplete utf-8 byte sequence from index 3"},
      {"0xFF", "\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_error(c.text), c.error);
  }
}

// ---- LineReader ----

// Feeds one byte per call, as the control stream is read.
LineReader read_byte_by_byte(std::string_view input, std::size_t* taken = nullptr) {
  LineReader reader;
  std::size_t total = 0;
  for (char c : input) {
    // Stops as the owner of a control stream would, leaving the bytes after the line unread.
    if (reader.finished()) break;
    const auto b = static_cast<std::uint8_t>(c);
    total += reader.feed(std::span<const std::uint8_t>{&b, 1});
  }
  if (taken != nullptr) *taken = total;
  return reader;
}

TEST(LineReader, ReadsOneLineAndNothingAfterIt) {
  struct Case {
    const char* name;
    std::string input;
    std::string line;
    std::size_t taken;
  };
  // The taken count includes the newline, so "first" takes 6 and the second line is untouched. For
  // the multi-byte case, feeding single bytes splits C3 from A9, which must not be reported as a
  // fault. The 4096-byte line sits exactly on the limit and takes 4097 bytes with its newline.
  const Case cases[] = {
      {"plain", "{\"status\":\"ok\"}\n", "{\"status\":\"ok\"}", 16},
      {"carriage return kept", "ok\r\n", "ok\r", 4},
      {"empty line", "\n", "", 1},
      {"rest left alone", "first\nsecond\n", "first", 6},
      {"multi-byte", "caf\xC3\xA9\n", "caf\xC3\xA9", 6},
      {"exactly 4096", std::string(4096, 'a') + "\n", std::string(4096, 'a'), 4097},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t taken = 0;
    auto by_byte = read_byte_by_byte(c.input, &taken);
    ASSERT_TRUE(by_byte.finished());
    ASSERT_TRUE(by_byte.result()->has_value()) << by_byte.result()->error().message();
    EXPECT_EQ(**by_byte.result(), c.line);
    EXPECT_EQ(taken, c.taken);

    // The same input in a single call must stop at the same byte as the byte-by-byte reading.
    LineReader whole;
    EXPECT_EQ(whole.feed(bytes_of(c.input)), c.taken);
    ASSERT_TRUE(whole.finished());
    EXPECT_EQ(**whole.result(), c.line);
  }
}

TEST(LineReader, StopsAtThe4097thByte) {
  LineReader reader;
  const std::string input = std::string(5000, 'a') + "\n";
  // The 4097th byte is stored, exceeds the limit and ends the reading; the remaining 'a's and the
  // newline are not taken.
  EXPECT_EQ(reader.feed(bytes_of(input)), 4097u);
  ASSERT_TRUE(reader.finished());
  ASSERT_FALSE(reader.result()->has_value());
  EXPECT_EQ(reader.result()->error().message(), "Response too large");

  std::size_t taken = 0;
  // No newline follows here, so the error has to come from the size alone.
  auto by_byte = read_byte_by_byte(std::string(4097, 'b'), &taken);
  ASSERT_TRUE(by_byte.finished());
  EXPECT_EQ(by_byte.result()->error().message(), "Response too large");
  EXPECT_EQ(taken, 4097u);
}

TEST(LineReader, InvalidUtf8AndEarlyEndAreErrors) {
  // The bad byte is stored like the others and reported when the newline completes the line.
  auto bad = read_byte_by_byte("ok\xFF\n");
  ASSERT_TRUE(bad.finished());
  EXPECT_EQ(bad.result()->error().message(), "invalid utf-8 sequence of 1 bytes from index 2");

  LineReader early;
  // Without a newline the reader stays unfinished, which is the state in which fail() takes
  // effect.
  early.feed(bytes_of("{\"status\""));
  EXPECT_FALSE(early.finished());
  early.fail("stream finished early");
  ASSERT_TRUE(early.finished());
  EXPECT_EQ(early.result()->error().message(), "read_line failed: stream finished early");

  LineReader done;
  done.feed(bytes_of("x\n"));
  done.fail("late failure");  // a finished line stays as it is
  EXPECT_EQ(**done.result(), "x");
}

// ---- MessageReader ----

TEST(MessageReader, ReadsThePayloadFedInAnyPieces) {
  const std::string payload = "{\"type\":\"Ping\"}";
  const std::string wire = framed(payload) + "trailing bytes are not read";
  // Sizes 1, 2 and 3 split the four-byte header, 5 puts its end and the first payload byte into
  // one piece, and 64 is more than the whole input, so header, payload and trailing bytes come in
  // one call.
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{64}}) {
    SCOPED_TRACE(piece);
    MessageReader reader;
    std::size_t taken = 0;
    for (std::size_t at = 0; at < wire.size(); at += piece) {
      const auto chunk = bytes_of(wire).subspan(at, std::min(piece, wire.size() - at));
      taken += reader.feed(chunk);
      if (reader.outcome() != MessageReader::Outcome::Pending) break;
    }
    ASSERT_EQ(reader.outcome(), MessageReader::Outcome::Message);
    // Four header bytes and 15 of payload make 19, whatever the piece size; the trailing text is
    // never counted.
    EXPECT_EQ(taken, 4 + payload.size());
    EXPECT_EQ(reader.announced_length(), payload.size());
    EXPECT_EQ(reader.take_payload(), payload);
  }
}

TEST(MessageReader, LengthLimitIsInclusive) {
  MessageReader at_limit;
  // The limit itself is accepted, and one byte more is refused. Header and payload are fed
  // separately to show that the length alone leaves the reader pending.
  const std::string big(kMaxMessageSize, 'x');
  EXPECT_EQ(at_limit.feed(bytes_of(length_prefix(kMaxMessageSize))), 4u);
  EXPECT_EQ(at_limit.outcome(), MessageReader::Outcome::Pending);
  EXPECT_EQ(at_limit.feed(bytes_of(big)), big.size());
  ASSERT_EQ(at_limit.outcome(), MessageReader::Outcome::Message);
  EXPECT_EQ(at_limit.take_payload().size(), kMaxMessageSize);

  MessageReader over;
  const std::string wire = length_prefix(kMaxMessageSize + 1) + "abc";
  EXPECT_EQ(over.feed(bytes_of(wire)), 4u);  // decided on the length alone
  EXPECT_EQ(over.outcome(), MessageReader::Outcome::TooLarge);
  EXPECT_EQ(over.announced_length(), 1000001u);
  // The end of the stream must not turn TooLarge into Truncated.
  over.end();
  EXPECT_EQ(over.outcome(), MessageReader::Outcome::TooLarge);

  MessageReader huge;
  // The largest 32-bit length checks that the bytes are combined without a sign: a negative
  // reading would slip under the limit.
  huge.feed(bytes_of(length_prefix(0xFFFFFFFFu)));
  EXPECT_EQ(huge.outcome(), MessageReader::Outcome::TooLarge);
}

TEST(MessageReader, EmptyAndTruncatedStreams) {
  struct Case {
    const char* name;
    std::string wire;
    MessageReader::Outcome outcome;
  };
  // A zero length completes the message at the fourth header byte, so the end that follows changes
  // nothing. The two zero bytes need an explicit size, since a plain literal would stop at the
  // first one and give an empty string.
  const Case cases[] = {
      {"zero length", length_prefix(0), MessageReader::Outcome::Message},
      {"nothing at all", "", MessageReader::Outcome::Truncated},
      {"two length bytes", std::string("\0\0", 2), MessageReader::Outcome::Truncated},
      {"short payload", length_prefix(10) + "12345", MessageReader::Outcome::Truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageReader reader;
    for (char ch : c.wire) {
      const auto b = static_cast<std::uint8_t>(ch);
      reader.feed(std::span<const std::uint8_t>{&b, 1});
    }
    // Called for each case, including the completed one, to show that it affects pending readers
    // alone.
    reader.end();
    EXPECT_EQ(reader.outcome(), c.outcome);
    if (c.outcome == MessageReader::Outcome::Message) {
      EXPECT_EQ(reader.take_payload(), "");
    }
  }
}

TEST(MessageReader, HoldsOnlyWhatArrivedUntilItsStreamIsRead) {
  MessageReader waiting;
  waiting.feed(bytes_of(length_prefix(kMaxMessageSize)));
  // What is left is the small capacity an empty std::string has of its own.
  EXPECT_LT(waiting.held_bytes(), 64u) << "nothing reserved for the announced length";
  // 1000 bytes are rounded up to two growth steps of 512, hence the bound of 1024. The bytes taken
  // are 1004, as the header counts there too.
  waiting.feed(bytes_of(std::string(1000, 'x')));
  EXPECT_GE(waiting.held_bytes(), 1000u);
  EXPECT_LE(waiting.held_bytes(), 1024u);
  EXPECT_EQ(waiting.bytes_taken(), 1004u);

  // Once read, the whole payload is allocated in one go and keeps what came before.
  waiting.reserve_payload();
  EXPECT_GE(waiting.held_bytes(), kMaxMessageSize);
  // Remembered so that the check after the rest has arrived can show that no further allocation
  // took place.
  const std::size_t reserved = waiting.held_bytes();
  waiting.feed(bytes_of(std::string(kMaxMessageSize - 1000, 'y')));
  ASSERT_EQ(waiting.outcome(), MessageReader::Outcome::Message);
  EXPECT_EQ(waiting.held_bytes(), reserved);
  const std::string payload = waiting.take_payload();
  // The last two 'x' are at 998 and 999 and the first 'y' at 1000, so this slice shows that the
  // earlier bytes survived the move to the larger buffer.
  EXPECT_EQ(payload.substr(998, 4), "xxyy");

  // Told before the length is known: allocated as soon as it is.
  MessageReader early;
  early.reserve_payload();
  early.feed(bytes_of(length_prefix(5000)));
  EXPECT_GE(early.held_bytes(), 5000u);

  // Growing by small pieces stays close to what arrived.
  MessageReader pieces;
  pieces.feed(bytes_of(length_prefix(kMaxMessageSize)));
  // 4092 single bytes need eight steps of 512, which is 4096; doubling or reserving the announced
  // length could go beyond that.
  for (int i = 0; i < 4092; ++i) pieces.feed(bytes_of("z"));
  EXPECT_LE(pieces.held_bytes(), 4096u);
}

// ---- MessageStreams ----

constexpr std::uint64_t kWindow = 4096;

// Lets the tests count streams from 0, with 0 as the first one to be handed over.
std::int64_t stream_id(int n) { return MessageStreams::kFirstId + MessageStreams::kIdStep * n; }

// Drains what is ready and stops at the first stream that is pending or has not appeared. A stream
// without a message leaves a marker, so its place in the order stays visible.
std::vector<std::string> take_all_payloads(MessageStreams& streams) {
  std::vector<std::string> out;
  while (auto handed = streams.take_ready()) {
    out.push_back(handed->reader.outcome() == MessageReader::Outcome::Message
                      ? handed->reader.take_payload()
                      : "<dropped>");
  }
  return out;
}

TEST(MessageStreams, HandsMessagesOverInStreamIdOrderWhateverOrderTheyArriveIn) {
  struct Case {
    const char* name;
    std::vector<int> arrival;  // stream numbers (0 = the first stream) in order of arrival
    std::size_t piece;         // bytes per delivery; 0 = whole streams one after another
  };
  // In the reversed and "first last" cases nothing can be handed over until stream 0 is complete;
  // then all four come out at once. The interleaved cases also leave several streams half read at
  // the same time.
  const Case cases[] = {
      {"in order", {0, 1, 2, 3}, 0},
      {"reversed", {3, 2, 1, 0}, 0},
      {"first last", {1, 2, 3, 0}, 0},
      {"interleaved bytes, reversed", {3, 2, 1, 0}, 3},
      {"interleaved bytes, shuffled", {2, 0, 3, 1}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageStreams streams{kWindow};
    std::vector<std::string> wires;
    // Each wire is 13 bytes, so pieces of 3 take five deliveries and pieces of 5 take three.
    for (int n = 0; n < 4; ++n) wires.push_back(framed("message " + std::to_string(n)));
    std::vector<std::size_t> sent(4, 0);
    std::vector<std::string> handed;
    // One pass gives each stream at most one piece; the loop ends after a pass in which none had
    // bytes left.
    for (bool more = true; more;) {
      more = false;
      for (int n : c.arrival) {
        const std::string& wire = wires[n];
        const std::size_t piece = c.piece == 0 ? wire.size() : c.piece;
        const std::size_t len = std::min(piece, wire.size() - sent[n]);
        if (len == 0) continue;
        // The end comes with the last piece, so data and end are handled in one call.
        const bool fin = sent[n] + len == wire.size();
        streams.on_data(stream_id(n), bytes_of(wire).subspan(sent[n], len), fin);
        sent[n] += len;
        more = true;
        // Draining after every delivery would expose a message handed over too early, which a
        // single drain at the end would hide.
        for (auto& p : take_all_payloads(streams)) handed.push_back(std::move(p));
        EXPECT_FALSE(streams.take_credit().has_value()) << "every message fits in the window";
      }
    }
    EXPECT_EQ(handed,
              (std::vector<std::string>{"message 0", "message 1", "message 2", "message 3"}));
    // All four are gone, so the reader now waits for a fifth stream that has not opened.
    EXPECT_EQ(streams.reading_id(), stream_id(4));
    EXPECT_EQ(streams.waiting_streams(), 0u);
  }
}

TEST(MessageStreams, StreamsThatAnnounceMuchAndSendLittleHoldLittle) {
  // A peer opens 100 streams, each announcing the largest message and sending no more than the
  // window lets it.
  constexpr int kStreams = 100;
  // The second size fills the window exactly: 4 header bytes and 4092 of payload.
  for (std::size_t sent : {std::size_t{0}, std::size_t{kWindow - 4}}) {
    SCOPED_TRACE(sent);
    MessageStreams streams{kWindow};
    // Opened from the highest id down, so 99 streams are already waiting when the one to be read
    // first appears.
    for (int n = kStreams - 1; n >= 0; --n) {
      const std::string wire = length_prefix(kMaxMessageSize) + std::string(sent, ' ');
      streams.on_data(stream_id(n), bytes_of(wire), false);
    }
    EXPECT_EQ(streams.waiting_streams(), static_cast<std::size_t>(kStreams - 1));
    // Nothing but the buffer of an empty string for a stream that sent only its length; no more
    // than its window for one that sent all it may.
    const std::size_t per_stream = sent == 0 ? 32 : kWindow;
    // Stream 0 is left out of this sum: as the stream being read, it has its whole announced
    // length allocated.
    EXPECT_LE(streams.waiting_bytes(), (kStreams - 1) * per_stream);
    EXPECT_FALSE(streams.ready());

    // Only the stream being read is allowed its whole message, once.
    auto credit = streams.take_credit();
    ASSERT_TRUE(credit.has_value());
    EXPECT_EQ(credit->id, stream_id(0));
    EXPECT_EQ(credit->bytes, 4u + kMaxMessageSize);
    // Credit is given once per stream, even though the message is still pending.
    EXPECT_FALSE(streams.take_credit().has_value());

    // It ends short: dropped, and the next stream is read and credited in turn.
    streams.on_end(stream_id(0));
    auto first = streams.take_ready();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id, stream_id(0));
    EXPECT_EQ(first->reader.outcome(), MessageReader::Outcome::Truncated);
    EXPECT_TRUE(first->ended);
    // Stream 1 is now the one being read but is still pending, so nothing more is ready.
    EXPECT_FALSE(streams.take_ready().has_value());
    credit = streams.take_credit();
    ASSERT_TRUE(credit.has_value());
    EXPECT_EQ(credit->id, stream_id(1));
    // Stream 1 has moved from waiting to being read, which leaves 98 of the 100.
    EXPECT_EQ(streams.waiting_streams(), static_cast<std::size_t>(kStreams - 2));
  }
}

TEST(MessageStreams, OutcomesOtherThanAMessageAreHandedOverInTurn) {
  MessageStreams streams{kWindow};
  // Stream 2 announces too much, stream 1 is empty, stream 0 completes last.
  streams.on_data(stream_id(2), bytes_of(length_prefix(kMaxMessageSize + 1)), false);
  // A zero length with the end in the same call: the message is complete before the end is noted,
  // so it does not count as truncated.
  streams.on_data(stream_id(1), bytes_of(length_prefix(0)), true);
  const std::string big(6000, 'b');  // more than the window
  const std::string wire = framed(big);
  // The first 4096 of 6004 bytes, as much as the window allows; the other 1908 can only follow
  // once credit is given.
  streams.on_data(stream_id(0), bytes_of(wire).first(kWindow), false);
  EXPECT_FALSE(streams.ready());
  auto credit = streams.take_credit();
  ASSERT_TRUE(credit.has_value());
  EXPECT_EQ(credit->bytes, wire.size());
  // Completes the message without ending the stream, so the entry is handed over with ended still
  // false.
  streams.on_data(stream_id(0), bytes_of(wire).subspan(kWindow), false);

  auto first = streams.take_ready();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->reader.take_payload(), big);
  EXPECT_FALSE(first->ended) << "the stream itself has not ended";
  auto second = streams.take_ready();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->reader.outcome(), MessageReader::Outcome::Message);
  EXPECT_EQ(second->reader.take_payload(), "");
  auto third = streams.take_ready();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->reader.outcome(), MessageReader::Outcome::TooLarge);
  EXPECT_FALSE(streams.take_credit().has_value()) << "nothing is read of a message too large";

  // Late bytes of handed-over streams and ids that are not server message streams are ignored.
  streams.on_data(stream_id(0), bytes_of("late"), true);
  // The low two bits of a QUIC stream id tell who opened it and in which direction, so ids 1 or 2
  // away from a server message stream are of other kinds and get no entry.
  streams.on_data(stream_id(5) + 1, bytes_of(framed("client bidi")), false);
  streams.on_data(stream_id(5) - 1, bytes_of(framed("client uni")), false);
  streams.on_data(stream_id(5) - 2, bytes_of(framed("server bidi")), false);
  EXPECT_FALSE(streams.ready());
  EXPECT_EQ(streams.waiting_streams(), 0u);
  // Three streams were handed over and the ignored ids moved nothing, so the fourth is next.
  EXPECT_EQ(streams.reading_id(), stream_id(3));
}

}  // namespace
}  // namespace alert_monitor::quic
