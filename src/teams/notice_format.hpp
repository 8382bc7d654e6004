// The two kinds of Teams webhook, as the notices are encoded and their replies judged: the
// original connector webhooks take a card with "title" and "text" and answer "1"; the Workflows
// webhooks that replace them take a message with an Adaptive Card attachment and answer 202
// with an empty body.
#pragma once

namespace pw::teams {

enum class NoticeFormat { Connector, Workflows };

}  // namespace pw::teams
