// The edge's request framing and the log's escaping, without sockets.
#include "accountd/http_edge.h"
#include "accountd/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vornitel::accountd;

// Drives RequestReader and escape_for_log purely in memory. The helpers build header blocks and
// chunked bodies, and read_request feeds the bytes piece by piece until the reader leaves the
// reading state, then collects the verdict, the reframed request and the unread rest in an
// Outcome. Table rows pin both sides of the limits, and a hand-driven loop checks at which moment
// an oversized body is refused.
struct Outcome {
  RequestReader::State state;
  int status = 0;
  std::string request;
  std::string left;
};

// Feeds `bytes` in pieces of `step` bytes, as a socket might deliver them.
Outcome read_request(const std::string& bytes, std::size_t step = 1 << 20) {
  RequestReader reader{EdgeLimits{}};
  std::string in;
  RequestReader::State state = RequestReader::State::reading;
  // Stops at the first verdict, so pieces after it are not appended and `left` can hold only bytes
  // that had already arrived. substr shortens the last piece by itself.
  for (std::size_t i = 0; i < bytes.size() && state == RequestReader::State::reading; i += step) {
    in += bytes.substr(i, step);
    state = reader.feed(in);
  }
  // The rest is copied before take_request runs, so it shows what feed alone left in the buffer.
  Outcome out{state, reader.status(), "", in};
  if (state == RequestReader::State::ready) {
    out.request = reader.take_request();
  }
  return out;
}

// Gives lines such as "X-H0: v" without the blank line that ends a header block; callers add that
// themselves, which also lets the same text serve as trailers.
std::string headers(int count, std::size_t value_size = 1) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "X-H" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
  }
  return out;
}

// A total of 16384 in chunks of 1000 gives sixteen "3e8" chunks and a last one of 384 bytes,
// "180". The closing "0" line and blank line end the body with no trailers. `chunk` must not be
// zero, or the loop would not advance.
std::string chunked(std::size_t total, std::size_t chunk) {
  std::string out;
  for (std::size_t sent = 0; sent < total; sent += chunk) {
    const std::size_t n = std::min(chunk, total - sent);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + std::string(n, 'b') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(RequestReader, RefusesWhatIsOverTheBoundsAndFramesTheRest) {
  // Left open after the Host line, so that each row can add its own framing headers and the blank
  // line.
  const std::string put = "PUT /api/user/profile HTTP/1.1\r\nHost: x\r\n";
  struct Row {
    std::string what;
    std::string bytes;
    RequestReader::State state;
    int status;
  };
  using S = RequestReader::State;
  // Rows marked ready expect status 0. Several refusals have to come early: the 17 KiB request
  // line has no line end, and the oversized Content-Length and the 12c00000 chunk (300 MiB) are
  // announced without any body bytes. The nine-digit chunk size has a value of only 1, so it is
  // the number of digits that gets it refused. Trailers are held to a limit as header lines are,
  // hence 431 for 101 of them.
  const Row rows[] = {
      {"plain GET",                                                 "GET / HTTP/1.1\r\nHost: x\r\n\r\n",                                  S::ready,0                                           },
      {"100 header lines",                                          "GET / HTTP/1.1\r\n" + headers(100) + "\r\n",                         S::ready,0                                           },
      {"101 header lines",                                          "GET / HTTP/1.1\r\n" + headers(101) + "\r\n",                         S::refused,431                                         },
      {"17 KiB header",                                             "GET / HTTP/1.1\r\n" + headers(1,                                     17 * 1024) + "\r\n",S::refused,                                   431},
      {"17 KiB request line",                                                           "GET /" + std::string(17 * 1024,                                                                                                           'a'),S::refused,414},
      {"body at the cap",                                                        put + "Content-Length: 16384\r\n\r\n" + std::string(16384,                                                                                                                            'b'),S::ready,
       0},
      {"Content-Length over the cap",                                                   put + "Content-Length: 16385\r\n\r\n",                                                                                                                                 S::refused,413},
      {"chunked at the cap",                                                 put + "Transfer-Encoding: chunked\r\n\r\n" + chunked(16384,1000),
       S::ready,0},
      {"chunked over the cap",                                                      put + "Transfer-Encoding: chunked\r\n\r\n" + chunked(16385,                                                                                                                          1000),
       S::refused,     413},
      {"one huge chunk",put + "Transfer-Encoding: chunked\r\n\r\n12c00000\r\n",S::refused,413},
      {"chunk size of 9 digits",                                            put + "Transfer-Encoding: chunked\r\n\r\n000000001\r\nb\r\n",
       S::refused, 400                                                                                                                                   },
      {"both framings",                                    put + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", S::refused,
       400},
      {"two Content-Lengths",                                             put + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",               S::refused,
       400},
      {"other coding",                                       put + "Transfer-Encoding: gzip\r\n\r\n",         S::refused,501},
      {"folded header",                                              "GET / HTTP/1.1\r\nX-A: 1\r\n  more\r\n\r\n",                                     S::refused,400                                                                           },
      {"CR inside a line",                                             "GET / HTTP/1.1\r\nX-A: 1\rX-B: 2\r\n\r\n",                        S::refused,400},
      {"not HTTP",                                          "HELLO\r\n\r\n",                        S::refused,400                                                      },
      {"trailers past the cap",
       put + "Transfer-Encoding: chunked\r\n\r\n1\r\nb\r\n0\r\n" + headers(101) + "\r\n",
       S::refused,431                                                                               },
      {"other expectation",                                     put + "Expect: magic\r\n\r\n",                                                 S::refused,417                                                                                                                                      },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The large step delivers every row in one piece. The step of 7 cuts through lines, so the
    // plain GET starts as "GET / H", "TTP/1.1" and then the line end with "Host:"; the verdict
    // must not depend on where the cuts fall.
    for (const std::size_t step : {std::size_t{1} << 20, std::size_t{7}}) {
      const Outcome out = read_request(r.bytes, step);
      EXPECT_EQ(out.state, r.state);
      EXPECT_EQ(out.status, r.status);
    }
  }
}

TEST(RequestReader, ChunkedBodyIsFramedAgainWithItsLength) {
  // Goes in as one piece, so the start of the next request is in the buffer together with this
  // one.
  const Outcome out = read_request("PUT /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                   "Expect: 100-continue\r\n\r\n"
                                   "4;ext=1\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\nX-Trailer: t\r\n\r\n"
                                   "GET /next HTTP/1.1\r\n");
  ASSERT_EQ(out.state, RequestReader::State::ready);
  // The chunks of 4 and 3 bytes join into a 7-byte body. The chunk extension, the trailer, Expect
  // and Transfer-Encoding must all be gone, leaving Content-Length as the only framing.
  EXPECT_EQ(out.request, "PUT /p HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
  // The pipelined next request stays for the next round.
  EXPECT_EQ(out.left.substr(0, 9), "GET /next");
}

TEST(RequestReader, ABodyOverTheCapIsRefusedBeforeItIsRead) {
  RequestReader reader{EdgeLimits{}};
  std::string in = "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(reader.feed(in), RequestReader::State::reading);
  // Sent as 1 KiB chunks: the 17th is refused when its size line arrives, so at most the cap
  // was ever kept.
  RequestReader::State state = RequestReader::State::reading;
  int chunks = 0;
  // The bound of 100 makes a reader that does not refuse fail the checks below instead of looping
  // forever.
  while (state == RequestReader::State::reading && chunks < 100) {
    in += "400\r\n";
    // Fed with the size line alone, so a refusal here is made before any byte of that chunk
    // exists.
    state = reader.feed(in);
    if (state == RequestReader::State::reading) {
      in += std::string(1024, 'b') + "\r\n";
      state = reader.feed(in);
      ++chunks;
    }
  }
  EXPECT_EQ(state, RequestReader::State::refused);
  EXPECT_EQ(reader.status(), 413);
  // Hex 400 is 1024, and 16 x 1024 = 16384 is exactly the cap, so sixteen chunks pass and the next
  // size line would take the total to 17408.
  EXPECT_EQ(chunks, 16);
}

TEST(LogText, EscapesEveryControlCharacter) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"GET /x 200",         "GET /x 200"   },
      {"a\nb\rc\td",         "a\\nb\\rc\\td"},
      {"\x1b[31mred",        "\\x1b[31mred" },
      {std::string("nul\0x", 5),              "nul\\x00x"},
      {"del\x7f",                    "del\\x7f"                          },
      {"\xc2\x9b"
       "2J",                    "\\u009b2J"}, // C1 CSI as UTF-8
      {"\x9b"
       "2J",                    "\\x9b2J"                          }, // a lone byte
      {"微信用户",                    "微信用户"},
      {"back\\nslash",                    "back\\\\nslash"                          },
      {"\xe5\xbe",                    "\\xe5\\xbe"}, // cut short
  };
  for (const auto& r : rows) {
    // Traces the escaped form, since the raw input would put control characters into the test
    // output.
    SCOPED_TRACE(r.out);
    EXPECT_EQ(escape_for_log(r.in), r.out);
  }
}

} // namespace
