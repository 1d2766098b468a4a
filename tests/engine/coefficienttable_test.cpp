// The coefficient data file: the project's generated file read back through
// the loader and the record reader gives exactly what the generator put in;
// damaged, short and foreign files are refused and leave nothing behind;
// the record reader's bit fields and header limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "coefficientrecord.h"
#include "coefficienttable.h"
#include "gen/coefficientfile.h"
#include "filesystem.h"
#include "machine.h"

namespace {

namespace cf = coefficient_file;

// Designed once for the whole file: the design is the slow part.
const std::vector<kt540gen::CoefficientRecord>& Designed() {
  static const std::vector<kt540gen::CoefficientRecord> records = kt540gen::DesignCoefficientRecords();
  return records;
}

std::string AsString(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class CoefficientTableTest : public ::testing::Test {
 protected:
  void TearDown() override {
    table_.FreeAll();
    std::vector<std::string> problems = machine_.Shutdown();
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
  void Put(const std::string& folder, const std::vector<uint8_t>& file, const char* name = "ZynFltr.dll") {
    ASSERT_TRUE(machine_.files().PutFile("WINDOWS/" + folder + "/" + name, AsString(file)));
  }
  bool Empty() const {
    for (ULONG i = 0; i < CCoefficientTable::kRecords; ++i) {
      if (table_.GetRecord(i) != nullptr) return false;
    }
    return true;
  }

  plat::Machine machine_;
  CCoefficientTable table_;
};

TEST_F(CoefficientTableTest, EveryGeneratedRecordDecodesToWhatTheGeneratorPutIn) {
  const std::vector<kt540gen::CoefficientRecord>& records = Designed();
  ASSERT_EQ(records.size(), cf::kRecordCount);
  Put("System32", kt540gen::BuildCoefficientFile(records));
  ASSERT_TRUE(LoadCoefficientRecords(&table_, "ZynFltr.dll"));
  bool sawDefault = false;
  for (ULONG i = 0; i < cf::kRecordCount; ++i) {
    const std::vector<uint8_t> bytes = kt540gen::EncodeRecord(records[i]);
    ASSERT_NE(table_.GetRecord(i), nullptr);
    ASSERT_EQ(std::memcmp(table_.GetRecord(i), bytes.data(), bytes.size()), 0) << "record " << i;

    CCoefficientReader reader(table_.GetRecord(i), static_cast<ULONG>(bytes.size()));
    CoefficientRecordHeader h;
    ASSERT_EQ(reader.ParseHeader(&h), STATUS_SUCCESS) << i;
    EXPECT_EQ(h.Kind, records[i].kind);
    EXPECT_EQ(h.Rate, cf::RateOfCode(records[i].rateCode));
    sawDefault |= h.Kind == 1 && h.Rate == 48000;
    for (ULONG c = 0; c < cf::kChannels; ++c) {
      EXPECT_EQ(h.TailGain[c], records[i].tailGain[c] / 16384.0f);
      for (ULONG e = 0; e < 2; ++e) EXPECT_EQ(h.MixMatrix[c][e], records[i].mixMatrix[2 * c + e] / 16384.0f);
    }
    const float scale = 1.0f / static_cast<float>(1u << (h.ScaleBits - 1));
    for (size_t b = 0; b < records[i].blocks.size(); ++b) {
      float values[512];
      reader.ReadBlock(scale, values);
      for (int n = 0; n < 512; ++n) {
        ASSERT_EQ(values[n], static_cast<float>(records[i].blocks[b][n])) << "record " << i << " block " << b << " tap " << n;
      }
    }
  }
  EXPECT_TRUE(sawDefault) << "the convolver needs a mode-1 record at 48000 Hz";
  // Loaded once: a second load does not go to the disk again.
  ASSERT_TRUE(machine_.files().PutFile("WINDOWS/System32/ZynFltr.dll", "gone"));
  EXPECT_TRUE(LoadCoefficientRecords(&table_, "ZynFltr.dll"));
}

TEST_F(CoefficientTableTest, SystemIsTriedBeforeSystem32) {
  std::vector<kt540gen::CoefficientRecord> records = Designed();
  Put("System32", kt540gen::BuildCoefficientFile(records));
  records[0].kind = 9;
  Put("System", kt540gen::BuildCoefficientFile(records));
  ASSERT_TRUE(LoadCoefficientRecords(&table_, "ZynFltr.dll"));
  EXPECT_EQ(table_.GetRecord(0)[cf::kKindAt], 9);
  table_.FreeAll();
  // The other name of the file, only in System32.
  Put("System32", kt540gen::BuildCoefficientFile(Designed()), "Fltr540.dll");
  ASSERT_TRUE(LoadCoefficientRecords(&table_, "Fltr540.dll"));
  EXPECT_EQ(table_.GetRecord(0)[cf::kKindAt], 1);
}

TEST_F(CoefficientTableTest, DamagedShortAndForeignFilesAreRefusedWithNoRecordLeft) {
  const std::vector<uint8_t> good = kt540gen::BuildCoefficientFile(Designed());
  // The byte offset of record i's length field in the file.
  auto lengthAt = [&](int record) {
    size_t at = cf::kRecordsOffset;
    const std::vector<kt540gen::CoefficientRecord>& records = Designed();
    for (int i = 0; i < record; ++i) at += kt540gen::EncodeRecord(records[i]).size();
    return at + cf::kLengthAt;
  };
  // Writes a length (scrambled with the state the loader has at that byte).
  auto withLength = [&](int record, uint32_t length) {
    std::vector<uint8_t> file = good;
    const size_t at = lengthAt(record);
    cf::Scrambler s;
    for (size_t i = cf::kRecordsOffset; i < at; ++i) s.Apply(0);
    for (int b = 0; b < 4; ++b) file[at + b] = s.Apply(static_cast<uint8_t>(length >> (8 * b)));
    return file;
  };
  std::vector<uint8_t> foreignKey = good;
  {
    // The same records under another key.
    cf::Scrambler mine, other;
    other.keyIndex = 7;
    for (size_t i = cf::kRecordsOffset; i < foreignKey.size(); ++i) {
      foreignKey[i] = other.Apply(mine.Apply(foreignKey[i]));
    }
  }
  std::vector<uint8_t> resetPerRecord = good;
  {
    // A scrambler that starts again at each record: the loader's state runs on.
    cf::Scrambler running;
    size_t at = cf::kRecordsOffset;
    for (const auto& r : Designed()) {
      const size_t size = kt540gen::EncodeRecord(r).size();
      cf::Scrambler fresh;
      for (size_t i = at; i < at + size; ++i) resetPerRecord[i] = fresh.Apply(running.Apply(resetPerRecord[i]));
      at += size;
    }
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
  };
  const Case cases[] = {
      {"cut by one byte", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"only the bytes before the records", std::vector<uint8_t>(good.begin(), good.begin() + cf::kRecordsOffset)},
      {"shorter than the records' offset", std::vector<uint8_t>(good.begin(), good.begin() + 1000)},
      {"a length below the header", withLength(5, 10)},
      {"a length beyond any record", withLength(0, 0xFFFFFFF0u)},
      {"a length running past the end", withLength(12, 200000)},
      {"another key", foreignKey},
      {"a key state restarted per record", resetPerRecord},
  };
  for (const Case& c : cases) {
    Put("System32", c.file);
    EXPECT_FALSE(LoadCoefficientRecords(&table_, "ZynFltr.dll")) << c.what;
    EXPECT_TRUE(Empty()) << c.what;
  }
  EXPECT_FALSE(LoadCoefficientRecords(&table_, "Missing.dll"));
  EXPECT_FALSE(LoadCoefficientRecords(&table_, "AMuchTooLongName.dll"));  // 20 characters
  EXPECT_TRUE(Empty());
}

TEST(CoefficientScramblerTest, RoundCounterWrapsAfter29Times256Bytes) {
  cf::Scrambler s;
  uint8_t first = s.Apply(0);
  EXPECT_EQ(first, static_cast<uint8_t>(cf::kKey[0]));
  for (uint32_t i = 1; i < 29; ++i) s.Apply(0);
  EXPECT_EQ(s.round, 1);
  EXPECT_EQ(s.Apply(0), static_cast<uint8_t>(cf::kKey[0] + 1));
  for (uint32_t i = 30; i < 29u * 256u; ++i) s.Apply(0);
  EXPECT_EQ(s.round, 0);
  EXPECT_EQ(s.keyIndex, 0u);
  EXPECT_EQ(s.Apply(0), first);
}

// The span form takes whole blocks of sixteen runs from a run's start and
// the rest a run at a time: every split of a span, from any state, must give
// the bytes and the state the byte at a time gives.
TEST(CoefficientScramblerTest, SpansScrambleAsBytesDoFromAnyState) {
  struct Start {
    uint32_t keyIndex;
    uint8_t round;
  };
  const Start starts[] = {{0, 0}, {7, 3}, {28, 255}, {0, 250}, {1, 240}};
  const size_t lengths[] = {0, 1, 22, 29, 463, 464, 465, 929, 3000, 29 * 256 + 5};
  for (const Start& start : starts) {
    for (size_t length : lengths) {
      std::vector<uint8_t> bytes(length), spans(length);
      for (size_t i = 0; i < length; ++i) bytes[i] = spans[i] = static_cast<uint8_t>(i * 37 + 11);
      cf::Scrambler one{start.keyIndex, start.round}, span{start.keyIndex, start.round};
      for (uint8_t& b : bytes) b = one.Apply(b);
      // Two spans, split off the block boundaries.
      const size_t cut = length / 3;
      span.Apply(spans.data(), cut);
      span.Apply(spans.data() + cut, length - cut);
      EXPECT_EQ(spans, bytes) << "from " << start.keyIndex << "/" << int(start.round) << ", " << length << " bytes";
      EXPECT_EQ(span.keyIndex, one.keyIndex);
      EXPECT_EQ(span.round, one.round);
    }
  }
}

// --- The record reader ---------------------------------------------------------------------

std::vector<uint8_t> Header(uint8_t flags = 2, int8_t w = 16, int8_t b = 21) {
  kt540gen::CoefficientRecord r;
  r.kind = 1;
  r.rateCode = 0;
  r.flags = flags;
  r.widthLimit = w;
  r.scaleBits = b;
  r.label = "x";
  return kt540gen::EncodeRecord(r);
}

TEST(CoefficientReaderTest, HeadersOutsideTheFormatsLimitsAreRefused) {
  struct Case {
    const char* what;
    uint32_t at;
    std::vector<uint8_t> bytes;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"as made", 0, {}, STATUS_SUCCESS},
      {"format 3", cf::kFormatAt, {3}, STATUS_INVALID_PARAMETER},
      {"rate code 5", cf::kRateCodeAt, {5}, STATUS_INVALID_PARAMETER},
      {"any rate", cf::kRateCodeAt, {0xFF}, STATUS_SUCCESS},
      {"W -1", cf::kWidthLimitAt, {0xFF}, STATUS_INVALID_PARAMETER},
      {"W 31", cf::kWidthLimitAt, {31}, STATUS_SUCCESS},
      {"W 32", cf::kWidthLimitAt, {32}, STATUS_INVALID_PARAMETER},
      {"B 0", cf::kScaleBitsAt, {0}, STATUS_INVALID_PARAMETER},
      {"B 32", cf::kScaleBitsAt, {32}, STATUS_INVALID_PARAMETER},
      {"width 256", cf::kPartitionWidthsAt + 22, {0x00, 0x01}, STATUS_SUCCESS},
      {"width 257", cf::kPartitionWidthsAt + 22, {0x01, 0x01}, STATUS_INVALID_PARAMETER},
      {"width -1", cf::kPartitionWidthsAt, {0xFF, 0xFF}, STATUS_INVALID_PARAMETER},
      {"label of 49 bytes", cf::kLabelLengthAt, {48}, STATUS_INVALID_PARAMETER},
      {"label length -2", cf::kLabelLengthAt, {0xFE}, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> record = Header();
    record.resize(200, 0);
    const uint32_t length = 200;
    std::memcpy(&record[cf::kLengthAt], &length, 4);
    for (size_t i = 0; i < c.bytes.size(); ++i) record[c.at + i] = c.bytes[i];
    CCoefficientReader reader(record.data(), length);
    CoefficientRecordHeader h;
    EXPECT_EQ(reader.ParseHeader(&h), c.expected) << c.what;
    EXPECT_EQ(reader.Problem() != nullptr, c.expected != STATUS_SUCCESS) << c.what << ": the refusal names its check";
  }
}

// A reader positioned at a value stream of the given bytes (W, B of the header).
struct StreamReader {
  std::vector<uint8_t> record;
  CCoefficientReader reader;
  StreamReader(const std::vector<uint8_t>& stream, int8_t w, uint32_t length = 0)
      : record(Build(stream, w, length)), reader(record.data(), static_cast<ULONG>(record.size())) {
    CoefficientRecordHeader h;
    EXPECT_EQ(reader.ParseHeader(&h), STATUS_SUCCESS);
  }
  static std::vector<uint8_t> Build(const std::vector<uint8_t>& stream, int8_t w, uint32_t length) {
    std::vector<uint8_t> r = Header(2, w);
    r.insert(r.end(), stream.begin(), stream.end());
    const uint32_t l = length ? length : static_cast<uint32_t>(r.size());
    std::memcpy(&r[cf::kLengthAt], &l, 4);
    return r;
  }
};

TEST(CoefficientReaderTest, GroupsAndBitFields) {
  float v[16];
  {
    // Exponent 0: sixteen zeros from five bits; the next field starts at bit 5.
    StreamReader s({0x00 | (0x5 << 5)}, 16);
    s.reader.ReadGroup(1.0f, v);
    for (float x : v) EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(s.reader.ReadBits(3), -3);  // 0b101 sign-extended
  }
  {
    // 0x01 0x00: exponent 1, so sixteen 1-bit fields, 0 or -1.
    StreamReader s({0x01, 0x00 | 0x02, 0x00}, 16);
    s.reader.ReadGroup(1.0f, v);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(v[i], i == 4 ? -1.0f : 0.0f) << i;  // value 4 is stream bit 9
  }
  {
    // Exponent 6 with W = 2: every value has its low 4 bits zero. 0b01
    // stored as the first value is 1 << 4.
    StreamReader s({0x06 | (0x1 << 5), 0x00, 0x00, 0x00, 0x00}, 2);
    s.reader.ReadGroup(0.5f, v);
    EXPECT_EQ(v[0], 8.0f);
    for (int i = 1; i < 16; ++i) EXPECT_EQ(v[i], 0.0f);
  }
  {
    // Fields cross bytes least significant bit first; 32-bit fields sign-extend.
    StreamReader s({0xFF, 0xFF, 0xFF, 0xFF, 0x34, 0x12}, 16);
    EXPECT_EQ(s.reader.ReadBits(0), 0);
    EXPECT_EQ(s.reader.ReadBits(32), -1);
    EXPECT_EQ(s.reader.ReadBits(12), 0x234);
    EXPECT_EQ(s.reader.ReadBits(4), 1);
  }
  {
    // A record shorter than its stream reads zeros past its own length, even
    // where the block holds more bytes.
    StreamReader shortOne({0xFF, 0xFF, 0xFF, 0xFF}, 16, static_cast<uint32_t>(Header().size() + 1));
    EXPECT_EQ(shortOne.reader.ReadBits(8), -1);
    EXPECT_EQ(shortOne.reader.ReadBits(16), 0);
  }
}

}  // namespace
