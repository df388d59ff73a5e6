#pragma once
// Building an e-mail message (RFC 5322 with MIME): headers, a plain-text part beside the HTML
// part, and attachments. Pure: no settings, no network, so every byte can be tested.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace varnik::mime {

struct Attachment {
  std::string filename;     // as the recipient's program offers to save it
  std::string content_type; // e.g. application/pdf
  std::string data;         // the bytes
};

struct Message {
  std::string from_name;    // display name; empty gives the bare address
  std::string from_address; // ASCII
  std::string to_address;   // ASCII, as the caller gave it
  std::string subject;
  std::string html_body;
  std::string text_body; // empty: made from html_body
  std::vector<Attachment> attachments;
  std::chrono::system_clock::time_point date = std::chrono::system_clock::now();
  std::string message_id; // with the angle brackets; empty: a new one
};

// build(message): the whole message with CRLF line ends. Without attachments the body is
// multipart/alternative (text/plain, then text/html); with attachments it is multipart/mixed
// around that, the attachments after it, each base64.
std::string build(const Message &message);

// text_from_html(html): the readable text of a mail body: tags dropped, paragraphs, line breaks,
// rows and list items kept as lines, links followed by their address, entities decoded.
std::string text_from_html(std::string_view html);

// date_header(time): the time as RFC 5322 writes it, in local time with its UTC offset,
// e.g. "Tue, 15 Dec 2026 10:45:20 +0100".
std::string date_header(std::chrono::system_clock::time_point time);

// new_message_id(from_address): a unique "<...@domain>" with the domain of the sender address
// ("localhost" when it has none).
std::string new_message_id(std::string_view from_address);

// The pieces a header is made of, for the sender's own checks.
bool is_plain_header_text(std::string_view s); // printable ASCII and tab
bool is_printable_ascii(std::string_view s);

} // namespace varnik::mime
