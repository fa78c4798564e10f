#include "morv/data_layer/s3/s3_xml.hpp"

#include <gtest/gtest.h>

namespace morv::data_layer::s3 {
namespace {

constexpr const char* kHeader = R"(<?xml version="1.0" encoding="UTF-8"?>)";

std::string list_doc(std::string inner) {
  return std::string(kHeader) + R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)" +
         "<Name>bucket</Name>" + inner + "</ListBucketResult>";
}

TEST(S3Xml, ListPages) {
  struct Case {
    std::string name;
    std::string xml;
    std::vector<std::string> keys;
    bool truncated;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"empty bucket", list_doc("<KeyCount>0</KeyCount><IsTruncated>false</IsTruncated>"), {}, false, {}},
      {"last page",
       list_doc("<Contents><Key>a</Key><Size>3</Size></Contents><Contents><Key>b/c d</Key></Contents>"
                "<IsTruncated>false</IsTruncated>"),
       {"a", "b/c d"},
       false,
       {}},
      {"truncated page",
       list_doc("<IsTruncated>true</IsTruncated><Contents><Key>k1</Key></Contents>"
                "<NextContinuationToken>1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=</NextContinuationToken>"),
       {"k1"},
       true,
       "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM="},
      {"escaped key and split text",
       list_doc("<Contents><Key>a&amp;b&lt;&#x41;<![CDATA[<c>]]></Key></Contents>"), {"a&b<A<c>"}, false, {}},
      // A key named like an element elsewhere is only a key inside Contents.
      {"keys only from Contents",
       list_doc("<Key>outside</Key><Contents><Owner><Key>owner</Key></Owner><Key>in</Key></Contents>"),
       {"in"},
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ListObjectsPage page = parse_list_objects_page(c.xml);
    EXPECT_EQ(page.keys, c.keys);
    EXPECT_EQ(page.is_truncated, c.truncated);
    EXPECT_EQ(page.next_continuation_token, c.token);
  }
}

TEST(S3Xml, MalformedListsAreRefused) {
  std::string nested;
  for (int i = 0; i < 40; ++i) nested += "<x>";
  for (int i = 0; i < 40; ++i) nested += "</x>";
  const std::string deep = list_doc(nested);
  const std::pair<std::string, std::string> cases[] = {
      {"not xml", "this is no xml"},
      {"empty", ""},
      {"unclosed", list_doc("<Contents><Key>a</Key>").substr(0, 80)},
      {"another document", std::string(kHeader) + "<Error><Code>NoSuchBucket</Code></Error>"},
      {"truncated without token", list_doc("<IsTruncated>true</IsTruncated><Contents><Key>a</Key></Contents>")},
      {"truncated with empty token",
       list_doc("<IsTruncated>true</IsTruncated><NextContinuationToken></NextContinuationToken>")},
      {"odd truncation flag", list_doc("<IsTruncated>yes</IsTruncated>")},
      {"nested too deep", deep},
      {"entity bomb",
       std::string(kHeader) + R"(<!DOCTYPE l [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">)" +
           R"(<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">)" +
           R"(<!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;"><!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;">)" +
           R"(<!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;"><!ENTITY h "&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;">]>)" +
           "<ListBucketResult><Contents><Key>&h;</Key></Contents></ListBucketResult>"},
  };
  for (const auto& [name, xml] : cases) {
    SCOPED_TRACE(name);
    try {
      parse_list_objects_page(xml);
      ADD_FAILURE() << "accepted";
    } catch (const S3Error& e) {
      EXPECT_EQ(e.code(), "MalformedXML");
    }
  }
}

TEST(S3Xml, ErrorAnswers) {
  struct Case {
    std::string name;
    unsigned status;
    std::string body;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"signature",
       403,
       std::string(kHeader) +
           "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated does not match "
           "the signature you provided.</Message><RequestId>4442587FB7D0A2F9</RequestId></Error>",
       "SignatureDoesNotMatch",
       "The request signature we calculated does not match the signature you provided."},
      {"missing bucket",
       404,
       "<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message>"
       "<BucketName>nope</BucketName></Error>",
       "NoSuchBucket",
       "The specified bucket does not exist"},
      {"code without message", 500, "<Error><Code>InternalError</Code></Error>", "InternalError", ""},
      {"empty body", 404, "", "HTTP 404", ""},
      {"html page", 502, "<html><body>Bad Gateway</body></html>", "HTTP 502", "<html><body>Bad Gateway</body></html>"},
      {"long text", 500, std::string(1000, 'x'), "HTTP 500", std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const S3Error e = parse_error_answer(c.status, c.body);
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(std::string(e.what()), c.code + ": " + c.message);
  }
}

}  // namespace
}  // namespace morv::data_layer::s3
