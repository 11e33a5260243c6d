#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "pool/peer_json.hpp"
#include "pool/wire.hpp"

namespace vt {
namespace {

const std::string kNonce = std::string(64, 'a') + std::string(64, '0');
const std::string kHash = std::string(64, 'b');
const std::string kTarget = std::string(127, '0') + "1";

std::string header(uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 8 & 0xFF),
            static_cast<char>(n & 0xFF)};
}

std::string job_json(const std::string& members) {
    return "{\"Job\":{" + members + "}}";
}

// Feeds everything and collects the messages, or the first error as text.
struct Drained {
    std::vector<Msg> msgs;
    std::string error;
};
Drained drain(FrameReader& r, std::string_view bytes) {
    Drained d;
    while (true) {
        size_t n = r.feed(bytes);
        bytes.remove_prefix(n);
        auto m = r.next();
        if (!m) {
            d.error = m.error().full();
            return d;
        }
        if (*m)
            d.msgs.push_back(std::move(**m));
        else if (bytes.empty())
            return d;
    }
}

TEST(WireWrite, ShareFrameIsLengthThenCompactJson) {
    auto frame = encode_frame(Msg::Share{7, kNonce});
    ASSERT_TRUE(frame);
    std::string json = "{\"Share\":{\"job_id\":7,\"nonce\":\"" + kNonce + "\"}}";
    EXPECT_EQ(*frame, header(static_cast<uint32_t>(json.size())) + json);
}

TEST(WireWrite, EveryVariantInMemberOrder) {
    struct Case {
        Msg msg;
        std::string json;
    } cases[] = {
        {Msg::Hello{"t\"\\\n\x01", "acc.rig"}, R"({"Hello":{"token":"t\"\\\n\u0001","account":"acc.rig"}})"},
        {Msg::Job{{18446744073709551615u, "aa", "bb", "cc"}},
         R"({"Job":{"job_id":18446744073709551615,"pre_hash":"aa","nonce_prefix":"bb","share_target":"cc"}})"},
        {Msg::ShareAck{3, false, std::nullopt, {}},
         R"({"ShareAck":{"job_id":3,"accepted":false,"reason":null,"found":[]}})"},
        {Msg::ShareAck{4, true, "ok", {"b1", "b2"}},
         R"({"ShareAck":{"job_id":4,"accepted":true,"reason":"ok","found":["b1","b2"]}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(msg_to_json(c.msg), c.json);
        auto back = parse_msg(c.json);
        ASSERT_TRUE(back) << back.error().full();
        EXPECT_EQ(*back, c.msg) << c.json;
    }
    // Bytes that are not UTF-8 never reach the peer as such.
    EXPECT_EQ(msg_to_json(Msg::Hello{"a\xff", "\xc3\xa9"}),
              "{\"Hello\":{\"token\":\"a\xEF\xBF\xBD\",\"account\":\"\xc3\xa9\"}}");
}

TEST(WireFrame, SizeBoundBothWays) {
    // {"Hello":{"token":"…","account":""}} has 35 bytes around the token.
    std::string exact = std::string(kMaxMessageBytes - 35, 'x');
    ASSERT_EQ(msg_to_json(Msg::Hello{exact, ""}).size(), kMaxMessageBytes);
    auto frame = encode_frame(Msg::Hello{exact, ""});
    ASSERT_TRUE(frame);
    FrameReader r;
    auto d = drain(r, *frame);
    ASSERT_EQ(d.error, "");
    ASSERT_EQ(d.msgs.size(), 1u);
    EXPECT_EQ(d.msgs[0], Msg(Msg::Hello{exact, ""}));

    auto too_big = encode_frame(Msg::Hello{exact + "x", ""});
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().full(), "message too large");

    // The oversized body is never read: the reader stops after the length.
    FrameReader r2;
    std::string big = header(2049) + std::string(2049, ' ');
    EXPECT_EQ(r2.feed(big), 4u);
    auto e = r2.next();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().full(), "message size 2049 too large");
    EXPECT_EQ(r2.feed(big.substr(4)), 0u);
    EXPECT_FALSE(r2.next());  // the error stays

    FrameReader r3;
    EXPECT_EQ(drain(r3, header(0xFFFFFFFF)).error, "message size 4294967295 too large");
}

TEST(WireFrame, ReaderTakesOneFrameAtATimeInAnyChunking) {
    std::string stream = *encode_frame(Msg::Share{1, kNonce}) +
                         *encode_frame(Msg::ShareAck{1, true, {}, {}}) + *encode_frame(Msg::Hello{"t", "a"});
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
        FrameReader r;
        std::vector<Msg> got;
        size_t max_held = 0;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            std::string_view piece = std::string_view(stream).substr(at, chunk);
            while (!piece.empty()) {
                size_t n = r.feed(piece);
                piece.remove_prefix(n);
                max_held = std::max(max_held, r.buffered());
                auto m = r.next();
                ASSERT_TRUE(m) << m.error().full();
                if (*m)
                    got.push_back(**m);
                else
                    ASSERT_EQ(n > 0 || piece.empty(), true);
            }
        }
        ASSERT_EQ(got.size(), 3u) << chunk;
        EXPECT_EQ(got[0], Msg(Msg::Share{1, kNonce}));
        EXPECT_EQ(got[2], Msg(Msg::Hello{"t", "a"}));
        EXPECT_LE(max_held, kFrameHeaderBytes + kMaxMessageBytes);
        EXPECT_TRUE(r.finish());
    }
}

TEST(WireFrame, StreamEndsAndEmptyFrame) {
    FrameReader r;
    EXPECT_TRUE(r.finish());
    r.feed(std::string_view("\0\0", 2));
    EXPECT_EQ(r.finish().error().full(), "stream ended inside a frame length (2 of 4 bytes)");
    r.feed(std::string_view("\0\x05{\"", 4));
    EXPECT_EQ(r.finish().error().full(), "stream ended inside a frame (2 of 5 bytes)");

    FrameReader empty;
    EXPECT_EQ(drain(empty, header(0)).error, "end of input while parsing a value at line 1 column 0");
}

TEST(WireParse, AcceptsTheLenientForms) {
    struct Case {
        std::string text;
        Msg want;
    } cases[] = {
        {R"({"ShareAck":{"job_id":3,"accepted":false}})", Msg::ShareAck{3, false, std::nullopt, {}}},
        {R"({"ShareAck":[3,true]})", Msg::ShareAck{3, true, std::nullopt, {}}},
        {R"({"ShareAck":[3,false,"stale"]})", Msg::ShareAck{3, false, "stale", {}}},
        {R"({"ShareAck":[3,false,null,["h"]]})", Msg::ShareAck{3, false, std::nullopt, {"h"}}},
        {R"({"ShareAck":{"found":[],"reason":null,"accepted":true,"job_id":0}})",
         Msg::ShareAck{0, true, {}, {}}},
        {job_json(R"("share_target":"t","nonce_prefix":"n","pre_hash":"p","job_id":1,"extra":{"a":[1,2]})"),
         Msg::Job{{1, "p", "n", "t"}}},
        {R"({"Job":[2,"p","n","t"]})", Msg::Job{{2, "p", "n", "t"}}},
        {R"({"Hello":{"x":null,"token":"a","y":[true,{"z":-1.5e3}],"account":"b","x":1}})",
         Msg::Hello{"a", "b"}},
        {" \t\r\n{ \"Share\" : { \"job_id\" : 9 , \"nonce\" : \"ab\" } }\n ", Msg::Share{9, "ab"}},
        {R"({"Hello":{"token":"\u00e9\ud83d\ude00\/\b","account":""}})",
         Msg::Hello{"\xc3\xa9\xf0\x9f\x98\x80/\b", ""}},
        {R"({"Share":{"job_id":18446744073709551615,"nonce":""}})", Msg::Share{18446744073709551615u, ""}},
        {R"({"Share":{"job_id":-0,"nonce":""}})", Msg::Share{0, ""}},
    };
    for (const auto& c : cases) {
        auto m = parse_msg(c.text);
        ASSERT_TRUE(m) << c.text << " -> " << m.error().full();
        EXPECT_EQ(*m, c.want) << c.text;
    }
}

TEST(WireParse, RefusesWithThePositionedText) {
    const std::string full_job = R"("job_id":1,"pre_hash":"p","nonce_prefix":"n","share_target":"t")";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {job_json(R"("job_id":1,"job_id":2)"), "duplicate field `job_id` at line 1 column 27"},
        {R"({"Hello":{"token":"a"}})", "missing field `account` at line 1 column 22"},
        {job_json(R"("job_id":1,"pre_hash":"p","nonce_prefix":"n")"),
         "missing field `share_target` at line 1 column 53"},
        {R"({"ShareAck":{"job_id":1,"reason":null,"reason":null}})",
         "duplicate field `reason` at line 1 column 46"},
        {R"({"hello":{}})",
         "unknown variant `hello`, expected one of `Hello`, `Job`, `Share`, `ShareAck` at line 1 column 8"},
        {R"("Hello")", "invalid type: unit variant, expected struct variant Msg::Hello at line 1 column 7"},
        {R"("Job")", "invalid type: unit variant, expected newtype variant at line 1 column 5"},
        {R"("Nope")",
         "unknown variant `Nope`, expected one of `Hello`, `Job`, `Share`, `ShareAck` at line 1 column 6"},
        {R"({"Hello":[]})",
         "invalid length 0, expected struct variant Msg::Hello with 2 elements at line 1 column 11"},
        {R"({"Share":[1]})",
         "invalid length 1, expected struct variant Msg::Share with 2 elements at line 1 column 12"},
        {R"({"ShareAck":[1]})",
         "invalid length 1, expected struct variant Msg::ShareAck with 4 elements at line 1 column 15"},
        {R"({"Job":[1,"p","n"]})",
         "invalid length 3, expected struct WireJob with 4 elements at line 1 column 18"},
        {R"({"Job":[1,"p","n","t","x"]})", "trailing characters at line 1 column 23"},
        {R"({"Job":"x"})", "invalid type: string \"x\", expected struct WireJob at line 1 column 10"},
        {R"({"Hello":5})",
         "invalid type: integer `5`, expected struct variant Msg::Hello at line 1 column 10"},
        {R"({"Share":{"job_id":-1,"nonce":""}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 21"},
        {R"({"Share":{"job_id":1.5,"nonce":""}})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
        {R"({"Share":{"job_id":18446744073709551616,"nonce":""}})",
         "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 39"},
        {R"({"Share":{"job_id":"7","nonce":""}})",
         "invalid type: string \"7\", expected u64 at line 1 column 22"},
        {R"({"ShareAck":{"job_id":1,"accepted":1}})",
         "invalid type: integer `1`, expected a boolean at line 1 column 36"},
        {R"({"ShareAck":{"job_id":1,"accepted":true,"found":"b"}})",
         "invalid type: string \"b\", expected a sequence at line 1 column 51"},
        {R"({"ShareAck":{"job_id":1,"accepted":true,"found":[1]}})",
         "invalid type: integer `1`, expected a string at line 1 column 50"},
        {R"({"ShareAck":{"job_id":1,"accepted":true,"reason":{}}})",
         "invalid type: map, expected a string at line 1 column 50"},
        {R"({"Hello":{"token":null,"account":""}})",
         "invalid type: null, expected a string at line 1 column 22"},
        {R"({"Hello":{"token":"a","account":"b"}} x)", "trailing characters at line 1 column 39"},
        {R"({"Hello":{"token":"a","account":"b"}}})", "trailing characters at line 1 column 38"},
        {R"({"Hello":{"token":"a","account":"b"},"Job":{}})", "expected `}` at line 1 column 37"},
        {"{\n\"Hello\":\n{\"token\":\"a\"}}", "missing field `account` at line 3 column 13"},
        {"[1]", "invalid type: sequence, expected enum Msg at line 1 column 1"},
        {"{}", "expected variant identifier at line 1 column 2"},
        {"", "end of input while parsing a value at line 1 column 0"},
        {R"({"Hello":{"token":"a","account":"b")",
         "end of input while parsing an object at line 1 column 35"},
        {R"({"Hello":{"token":"a)", "end of input while parsing a string at line 1 column 20"},
        {R"({"Hello":{"token":"a","account":"b",}})", "trailing comma at line 1 column 37"},
        {R"({"Hello":{"token":"\x","account":""}})", "invalid escape at line 1 column 21"},
        {R"({"Hello":{"token":"\ud800","account":""}})",
         "lone leading surrogate in hex escape at line 1 column 25"},
        {"{\"Hello\":{\"token\":\"a\tb\",\"account\":\"\"}}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 21"},
        {"{\"Hello\":{\"token\":\"a\xc0\xaf\",\"account\":\"\"}}",
         "invalid UTF-8 in a string at line 1 column 21"},
        {"{\"Hello\":{\"token\":\"\xed\xa0\x80\",\"account\":\"\"}}",
         "invalid UTF-8 in a string at line 1 column 20"},
        {job_json(full_job + R"(,"x":01)"), "invalid number at line 1 column 78"},
        {job_json(full_job + R"(,"x":tru)"), "invalid literal at line 1 column 80"},
    };
    for (const auto& c : cases) {
        auto m = parse_msg(c.text);
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error().full(), c.error) << c.text;
    }
}

TEST(WireParse, HostileInputEndsWithAnError) {
    const std::string prefix = R"({"Hello":{"token":"a","account":"b","x":)";
    std::string deep = prefix + std::string(100000, '[');
    auto m = parse_msg(deep);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().full().find("recursion limit exceeded"), std::string::npos);

    std::string deep_maps = prefix;
    for (int i = 0; i < 5000; ++i)
        deep_maps += "{\"k\":";
    EXPECT_NE(parse_msg(deep_maps).error().full().find("recursion limit exceeded"), std::string::npos);

    // Nesting below the bound and very long numbers in skipped members are read and ignored.
    std::string ok = prefix + std::string(100, '[') + std::string(100, ']') + "," + R"("n":)" +
                     std::string(3000, '9') + "e99999}}";
    auto m2 = parse_msg(ok);
    ASSERT_TRUE(m2) << m2.error().full();
    EXPECT_EQ(*m2, Msg(Msg::Hello{"a", "b"}));
}

// The Hello and its object are two levels: a member may nest kJsonMaxDepth - 2 more, and the error
// names the first bracket past the bound.
TEST(WireParse, NestingUpToTheBoundIsReadAndOnePastIsRefusedAtItsBracket) {
    const std::string prefix = R"({"Hello":{"token":"a","account":"b","x":)";
    auto with_member_depth = [&](int levels) {
        return prefix + std::string(levels, '[') + std::string(levels, ']') + "}}";
    };
    auto at_bound = parse_msg(with_member_depth(kJsonMaxDepth - 2));
    ASSERT_TRUE(at_bound) << at_bound.error().full();
    EXPECT_EQ(*at_bound, Msg(Msg::Hello{"a", "b"}));
    std::string side_by_side = prefix + "[";
    for (int i = 0; i < 2 * kJsonMaxDepth; ++i)
        side_by_side += "[{}],";
    auto wide = parse_msg(side_by_side + "[{}]]}}");
    EXPECT_TRUE(wide) << "every container is left again: " << wide.error().full();
    auto past = parse_msg(with_member_depth(kJsonMaxDepth - 1));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().full(),
              fmt::format("recursion limit exceeded at line 1 column {}", prefix.size() + kJsonMaxDepth - 1));
}

TEST(WireDebug, DisplayForms) {
    struct Case {
        Msg msg;
        std::string text;
    } cases[] = {
        {Msg::Share{7, "ab"}, R"(Share { job_id: 7, nonce: "ab" })"},
        {Msg::Hello{"t\"", "a\n"}, R"(Hello { token: "t\"", account: "a\n" })"},
        {Msg::Job{{1, "p", "n", "t"}},
         R"(Job(WireJob { job_id: 1, pre_hash: "p", nonce_prefix: "n", share_target: "t" }))"},
        {Msg::ShareAck{3, false, std::nullopt, {}},
         "ShareAck { job_id: 3, accepted: false, reason: None, found: [] }"},
        {Msg::ShareAck{3, true, "old", {"a", "b"}},
         R"(ShareAck { job_id: 3, accepted: true, reason: Some("old"), found: ["a", "b"] })"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fmt::format("{}", c.msg), c.text);
}

}  // namespace
}  // namespace vt
