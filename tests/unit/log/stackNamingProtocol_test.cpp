/*
 * Encodes lists of named frames, one list for each program counter, and decodes them again, whole,
 * cut short and over the limit. EncodeAnswer puts a length in front of the body and DecodeFrames
 * takes the body alone, so answerBody strips the length in between.
 */
#include "log/stackNamingProtocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace morva::log::stack {
namespace {

// Program counters with no frame, one frame, inlined frames and an empty text.
const std::vector<Frames> kNamed = {
    {},
    {FrameText("morva::Run()", "src/main/startup.cpp", 42)},
    {FrameText("inner", nullptr, 0), FrameText("outer(int)", "src/a.cpp", 7), ""},
    {FrameText("last", "src/b.cpp", 1)},
};

// What follows the answer's length.
std::string answerBody(const std::vector<Frames>& named) { return EncodeAnswer(named).substr(sizeof(std::uint32_t)); }

TEST(StackNamingProtocolTest, AnAnswerCarriesItsLengthAndDecodesToWhatWasNamed) {
  std::string answer = EncodeAnswer(kNamed);
  std::uint32_t length = 0;
  // The length is in the machine's own byte order and does not count its own four bytes.
  std::memcpy(&length, answer.data(), sizeof length);
  EXPECT_EQ(length, answer.size() - sizeof length);
  EXPECT_EQ(DecodeFrames(answerBody(kNamed), kNamed.size()), kNamed);
  // No more program counters than were asked for, whatever the answer holds.
  EXPECT_EQ(DecodeFrames(answerBody(kNamed), 2), std::vector<Frames>(kNamed.begin(), kNamed.begin() + 2));
}

TEST(StackNamingProtocolTest, ACutAnswerDecodesToTheProgramCountersItHoldsInWhole) {
  std::string body = answerBody(kNamed);
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    // Counts the leading program counters whose encoding fits into `cut` bytes. One that is cut
    // anywhere inside is dropped as a whole, never returned with part of its frames.
    std::size_t whole = 0;
    while (whole < kNamed.size() &&
           answerBody(std::vector<Frames>(kNamed.begin(), kNamed.begin() + whole + 1)).size() <= cut)
      ++whole;
    EXPECT_EQ(DecodeFrames(body.substr(0, cut), kNamed.size()),
              std::vector<Frames>(kNamed.begin(), kNamed.begin() + whole))
        << "cut at " << cut;
  }
}

TEST(StackNamingProtocolTest, ACountBeyondTheMostFramesEndsTheAnswer) {
  // One frame over the limit yields nothing at all rather than a shortened list; exactly
  // kMaxFrames still decodes.
  std::vector<Frames> tooMany = {Frames(kMaxFrames + 1, "f\n\t?:0")};
  EXPECT_TRUE(DecodeFrames(answerBody(tooMany), 1).empty());
  std::vector<Frames> most = {Frames(kMaxFrames, "f\n\t?:0")};
  EXPECT_EQ(DecodeFrames(answerBody(most), 1), most);
}

}  // namespace
}  // namespace morva::log::stack
