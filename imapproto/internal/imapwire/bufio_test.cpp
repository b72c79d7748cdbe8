#include "imapproto/internal/imapwire/bufio.h"

#include <gtest/gtest.h>

#include "imapproto/internal/imapwire/memstream.h"

namespace tavro::imapwire {
namespace {

TEST(BufReaderTest, BytesAndUnreadAcrossRefills) {
  // A 16-byte buffer over a stream that hands out 5 bytes per read.
  MemStream s("abcdefghijklmnopqrstuvwxyz", 5);
  BufReader r(&s, 16);
  std::string got;
  for (int i = 0; i < 26; ++i) {
    auto c = r.ReadByte();
    ASSERT_TRUE(c.has_value());
    got += *c;
    // Every byte can be given back and read again, also right after a refill.
    ASSERT_TRUE(r.UnreadByte().ok()) << i;
    EXPECT_EQ(*r.ReadByte(), *c);
  }
  EXPECT_EQ(got, "abcdefghijklmnopqrstuvwxyz");
  auto end = r.ReadByte();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(ErrEOF()));
  EXPECT_FALSE(r.UnreadByte().ok());  // nothing was read last
}

TEST(BufReaderTest, ReadSlice) {
  MemStream s("short\nthis line is longer than 16\nrest\n", 4);
  BufReader r(&s, 16);
  auto line = r.ReadSlice('\n');
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "short\n");
  auto full = r.ReadSlice('\n');
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().Is(ErrBufferFull()));
  // The rest of the over-long line is read next.
  auto tail = r.ReadSlice('\n');
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, "ger than 16\n");
  EXPECT_EQ(*r.ReadSlice('\n'), "rest\n");
  EXPECT_TRUE(r.ReadSlice('\n').error().Is(ErrEOF()));
}

TEST(BufReaderTest, BlockReadsTakeAndReset) {
  MemStream s("0123456789", 4);
  BufReader r(&s, 16);
  ASSERT_EQ(*r.ReadByte(), '0');
  EXPECT_EQ(r.Buffered(), "123");
  char buf[8];
  auto n = r.Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "123");  // buffered bytes first, without a new read
  EXPECT_EQ(r.TakeBuffered(), "");
  ASSERT_EQ(*r.ReadByte(), '4');
  EXPECT_EQ(r.TakeBuffered(), "567");
  MemStream other("xyz");
  r.Reset(&other);
  EXPECT_EQ(r.Buffered(), "");
  EXPECT_EQ(*r.ReadByte(), 'x');
  EXPECT_EQ(*r.Read(buf, sizeof buf), 2u);
  EXPECT_EQ(*r.Read(buf, sizeof buf), 0u);  // end of stream
}

TEST(BufWriterTest, BuffersUntilFlushAndSendsLargeBlocksWhole) {
  MemStream s;
  BufWriter w(&s, 16);
  ASSERT_TRUE(w.Write("hello").ok());
  ASSERT_TRUE(w.WriteByte(' ').ok());
  EXPECT_EQ(s.writes(), 0u);
  ASSERT_TRUE(w.Write(std::string(40, 'x')).ok());
  EXPECT_EQ(s.output(), "hello " + std::string(40, 'x'));
  ASSERT_TRUE(w.Write("tail").ok());
  EXPECT_EQ(w.Buffered(), 4u);
  ASSERT_TRUE(w.Flush().ok());
  EXPECT_EQ(s.output(), "hello " + std::string(40, 'x') + "tail");

  s.SetWriteError(Error::New("broken pipe"));
  ASSERT_TRUE(w.Write("abc").ok());
  EXPECT_EQ(w.Flush().Message(), "broken pipe");
  EXPECT_EQ(w.Write("more").Message(), "broken pipe");  // sticky
  MemStream fresh;
  w.Reset(&fresh);
  EXPECT_TRUE(w.err().ok());
  ASSERT_TRUE(w.Write("new").ok());
  ASSERT_TRUE(w.Flush().ok());
  EXPECT_EQ(fresh.output(), "new");  // pending output was dropped
}

}  // namespace
}  // namespace tavro::imapwire
