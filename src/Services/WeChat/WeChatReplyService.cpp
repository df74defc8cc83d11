/*
 * Turns a chat's recent history and its surrounding context into a system prompt and a user
 * message, sends them to a language model and returns the reply. generateReply drives the flow: it
 * bounds the history, reads the pictures it names on a pool thread, has buildPrompt assemble the
 * texts, then calls the provider's image or text-only stream. Bounding is a pure function of the
 * history, and both the picture reader and the prompt builder rely on that: pictures are keyed by
 * position in the bounded list, so both must see the same list. The namespace keeps no changing
 * state between calls; everything travels in the request, the picture map and the built prompt.
 */
#include "WeChatReplyService.h"

#include "Utils/Log.h"
#include "Utils/PeerLog.h"
#include "Utils/TextUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QHash>
#include <QPromise>
#include <QScopeGuard>
#include <QStringList>
#include <QThreadPool>

#include <QCoroFuture>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Appended after a cut to the history messages and the web context. It comes on top of the limit,
// so a cut text ends up slightly longer than the limit itself.
const QString kTruncated = QStringLiteral("\n... [truncated]");

// Joins the parts with line breaks, none before the first or after the last. Adjacent literals
// without a comma are one part, which is how long rules are wrapped in the source; a lost comma
// would fuse two rules into one line. Leading empty parts give a blank line: "", "", "x" becomes
// two line breaks and then x.
QString lines(std::initializer_list<const char16_t *> parts)
{
    QStringList list;
    for (const char16_t *part : parts)
        list.append(QString::fromUtf16(part));
    return list.join(QLatin1Char('\n'));
}

// A picture chosen for the prompt. Its place in buildPrompt's list, counted from one, is the
// number the model sees, while msgIndex ties it back to its history line.
struct HistoryPicture
{
    // Position in the bounded history, not in the request's full history.
    qsizetype msgIndex = 0;
    QString path;
    QByteArray data;
};

// Gives prompt and reply text the left edge of the frame that generateReply draws around its log
// blocks.
QString boxed(const QString &text)
{
    return Log::textLines(text, u"[WeChatReply] ║  ");
}

// A prompt's or a part's text keeps its lines: the first behind its label, the others indented
// to where the text begins, so that none passes for a label.
constexpr QStringView kPartText = u"[WeChatReply]             ";

// Logs the parts in the order they are sent. Image data is shortened, so a screenshot does not
// flood the log; a part of another type leaves no line.
void logMultimodalMessages(const QString &systemPrompt, const QList<ContentPart> &userContent)
{
    Log::writeLine(QStringLiteral("[WeChatReply] Messages:"));
    Log::writeLine(Log::textLines(systemPrompt, kPartText, u"[WeChatReply]   [system]: "));
    Log::writeLine(QStringLiteral("[WeChatReply]   [user] multimodal content:"));
    for (const ContentPart &part : userContent) {
        const QString type = part.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("text")) {
            Log::writeLine(Log::textLines(
                part.value(QStringLiteral("text")).toString(), kPartText, u"[WeChatReply]     [text]: "));
        } else if (type == QLatin1String("image_url")) {
            const QString url
                = part.value(QStringLiteral("image_url")).toObject().value(QStringLiteral("url")).toString();
            // The size is an estimate from the URL's length: base64 spends four characters on
            // three bytes, so length * 3 / 4 / 1024 gives kilobytes. 400000 characters are logged
            // as 292KB.
            Log::writeLine(QStringLiteral("[WeChatReply]     [image]: ") + url.left(60)
                + QStringLiteral("... (") + QString::number(url.size() * 3 / 4096) + QStringLiteral("KB)"));
        }
    }
    Log::writeLine(QStringLiteral("[WeChatReply] ================================"));
}
} // namespace

namespace WeChatReplyService {

QString defaultSystemPrompt()
{
    return QStringLiteral("你是一个聊天回复助手。根据聊天记录的上下文和对话风格，生成一条口语化的回复，像真人"
                          "朋友之间发消息一样随意自然。严禁使用书面语、总结性语句或任何 AI "
                          "腔调。用词要简短、随意，可以带语气词（哈、啊、嗯、哦等），符合真实聊天习惯。只输出"
                          "回复内容，不要任何解释或前缀。");
}

// Walks back from the newest message and stops at the first one that would exceed the budget, so
// what remains is an unbroken run ending with the newest message. Contents are returned whole;
// buildPrompt does the cutting. With long messages weighing 800 each, seven fit (5600) and the
// eighth would make 6400, over 6000.
QList<WeChatMessage> boundedRecentHistory(const QList<WeChatMessage> &history)
{
    // The max keeps the start from going negative for short histories. With 25 messages the slice
    // starts at 5; with 12 it starts at 0.
    const QList<WeChatMessage> recent = history.mid(std::max<qsizetype>(0, history.size() - HistoryLimit));
    QList<WeChatMessage> taken;
    qsizetype total = 0;
    for (auto it = recent.crbegin(); it != recent.crend(); ++it) {
        // A message counts for no more than the part of it that buildPrompt will send, so one huge
        // message cannot use up the whole budget.
        const qsizetype weight = std::min(Text::graphemeCount(it->content), MessageWeightLimit);
        // The newest message is kept whatever it weighs, so a history that is not empty never
        // comes back empty, even if the limits are changed.
        if (!taken.isEmpty() && total + weight > HistoryBudget)
            break;
        // Prepending while walking backwards restores the oldest-first order.
        taken.prepend(*it);
        total += weight;
    }
    return taken;
}

// Builds the system prompt as sections separated by a blank line: role, core rules, the settings
// that are filled in, reply strategy, and last the user's own prompt. An empty setting leaves out
// its whole section, heading and guidance included, so the model never sees a label without
// content.
QString buildSettingsPrompt(const ChatSettings &settings, const QString &contact, const QString &customPrompt)
{
    QStringList sections;
    sections.append(
        QStringLiteral("你是一个聊天回复助手，帮助用户与「") + contact + QStringLiteral("」自然地沟通。"));
    sections.append(lines({
        u"核心要求：",
        u"- 回复必须口语化，像真实的人在手机上发消息，不能有任何书面语或 AI 腔调",
        u"- 严禁使用：总结性句式、\"首先/其次/最后\"、\"希望\"、\"祝你\"、过于正式的敬语等书面表达",
        u"- 可以用语气词（哈、啊、嗯、哦、呢、吧、呀等），符合真实聊天节奏",
        u"- 仔细阅读聊天记录，理解当前的对话氛围、情绪和话题走向",
        u"- 回复要承接上一条消息的语境，自然地衔接，而不是突兀地切换话题或直奔目的",
        u"- 语气和用词要和聊天记录中「我」的风格保持一致",
        u"- 控制回复长度，和聊天记录中的平均消息长度接近，不要突然写一大段",
        u"- "
        u"如果本次请求附带了最新聊天截图，截图优先级高于历史记录；优先承接截图中最底部、最接近输入框的最新消"
        u"息",
        u"- 不要把截图中的输入框、侧边栏、按钮、模型设置或系统 UI 当成聊天消息",
        u"- 只输出回复内容本身，不要任何解释、前缀或引号",
    }));
    // Each optional section pairs the user's text with guidance that tones it down, so that the
    // model treats it as background and does not recite it in every reply.
    if (!settings.myPersona.isEmpty())
        sections.append(QStringLiteral("我的人设：") + settings.myPersona
            + QStringLiteral("\n- 回复时请体现这个人设特点，但要自然融入对话，不要刻意表演或强行展示人设\n- "
                             "人设是背景底色，不是每句话都要提到的标签"));
    if (!settings.otherPersonInfo.isEmpty())
        sections.append(QStringLiteral("对方信息：") + settings.otherPersonInfo
            + QStringLiteral("\n- "
                             "根据我和对方的关系来调整说话方式（比如关系亲密可以用更随意的语气，不太熟就稍微"
                             "正式一点）\n- 结合对方的背景信息来选择合适的话题切入点和表达方式"));
    if (!settings.chatGoal.isEmpty())
        sections.append(QStringLiteral("聊天目标：") + settings.chatGoal
            + QStringLiteral("\n- 这是整体方向，不是每条消息都要直接推进的任务\n- "
                             "通过自然的对话逐步靠近目标，不要急于求成或目的性太强\n- "
                             "先维护好对话氛围，在合适的时机自然地往目标方向引导\n- "
                             "如果当前话题和目标无关，先顺着聊，不要生硬转折"));
    if (!settings.customNotes.isEmpty())
        sections.append(QStringLiteral("补充说明：") + settings.customNotes
            + QStringLiteral("\n- 将以上补充要求融入回复中，但要自然地结合上下文，不能生搬硬套"));
    sections.append(lines({
        u"回复策略：",
        u"1. 先判断当前对话处于什么阶段（寒暄、闲聊、深入交流、即将结束等）",
        u"2. 根据对方最后一条消息的内容和情绪，选择合适的回应方式",
        u"3. 如果对方在分享或倾诉，先给予回应和共鸣，再考虑是否引导话题",
        u"4. 如果对话有些冷场，可以抛出一个和上下文相关的轻松话题",
        u"5. 适当使用口语化表达、语气词，让回复更有生活气息",
        u"6. 最终只给出一条最适合直接粘贴发送的回复",
    }));
    // With settings in use, the custom prompt only adds to them; buildPrompt lets it stand alone
    // when the settings are not configured.
    if (!customPrompt.isEmpty())
        sections.append(QStringLiteral("额外指令：") + customPrompt);
    return sections.join(QStringLiteral("\n\n"));
}

QString currentTimeContextBlock(const QDateTime &now, const QTimeZone &timeZone)
{
    static const QStringList zhWeekdays
        = { QStringLiteral("周日"), QStringLiteral("周一"), QStringLiteral("周二"), QStringLiteral("周三"),
              QStringLiteral("周四"), QStringLiteral("周五"), QStringLiteral("周六") };
    static const QStringList enWeekdays = { QStringLiteral("Sunday"), QStringLiteral("Monday"),
        QStringLiteral("Tuesday"), QStringLiteral("Wednesday"), QStringLiteral("Thursday"),
        QStringLiteral("Friday"), QStringLiteral("Saturday") };
    // Converted before the date and weekday are read, since both depend on the zone: Saturday
    // 23:30 UTC is already Sunday 07:30 at UTC+8.
    const QDateTime local = now.toTimeZone(timeZone);
    // Qt counts Monday as 1 and Sunday as 7; the table starts on Sunday.
    const int index = std::clamp(local.date().dayOfWeek() % 7, 0, 6);
    // The C locale keeps digits and format independent of the machine's language settings.
    const QString localDate = QLocale::c().toString(local, QStringLiteral("yyyy年M月d日 HH:mm"));
    const QString machineDate = QLocale::c().toString(local, QStringLiteral("yyyy-MM-dd HH:mm"));
    return QStringLiteral(
               "当前时间信息（仅作为理解上下文参考，回复中不要生硬复述，除非对话需要）：\n- 当前日期和时间：")
        + localDate + QStringLiteral("\n- 周几：") + zhWeekdays[index] + QStringLiteral("\n- ISO 时间：")
        + machineDate + QStringLiteral("\n- Weekday: ") + enWeekdays[index]
        + QStringLiteral("\n- Time zone: ") + QString::fromUtf8(timeZone.id());
}

// Checks the path, then the opened file, then reads it. Each refusal goes through fail, which
// fills the reason when the caller asked for one. An empty regular file is a success with empty
// bytes, which is different from nullopt.
std::optional<QByteArray> readPicture(const QString &path, const QString &imagesFolder, QString *reason)
{
    const auto fail = [reason](const QString &why) -> std::optional<QByteArray> {
        if (reason)
            *reason = why;
        return std::nullopt;
    };
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return fail(QStringLiteral("not an absolute path"));
    // Canonical on both sides, so the prefix test below compares real locations, with links and
    // ".." already resolved. The result is empty when the folder does not exist.
    const QString root = imagesFolder.isEmpty() ? QString() : QFileInfo(imagesFolder).canonicalFilePath();
    if (root.isEmpty())
        return fail(QStringLiteral("no images folder"));
    const QString resolved = QFileInfo(path).canonicalFilePath();
    if (resolved.isEmpty())
        return fail(QStringLiteral("missing"));
    // The slash makes the folder name match as a whole: with root /data/images, the path
    // /data/images2/a.jpg is refused, and so is the folder itself.
    if (!resolved.startsWith(root + QLatin1Char('/')))
        return fail(QStringLiteral("outside the images folder"));

    // Opened without blocking (a FIFO would wait for a writer) and checked on the opened file,
    // so that what is read is what was checked.
    const QByteArray native = QFile::encodeName(resolved);
    // The resolved path holds no links, so O_NOFOLLOW makes the open fail only if the last
    // component has become a link since. O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    // Closes the descriptor on every return below. The error text is built from errno before the
    // guard runs, so close cannot overwrite it.
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISREG(info.st_mode))
        return fail(QStringLiteral("not a regular file"));
    // Checked before the buffer is allocated, so the file's size cannot force a huge allocation. A
    // file of exactly the limit, 20971520 bytes, still passes.
    if (info.st_size > PictureSizeLimit)
        return fail(QStringLiteral("larger than %1 bytes").arg(PictureSizeLimit));
    QByteArray data;
    data.resize(qsizetype(info.st_size));
    qsizetype done = 0;
    // A read may deliver less than asked, so the loop goes on from done until the size seen by
    // fstat is reached. Bytes added to the file after that are not read.
    while (done < data.size()) {
        const ssize_t n = ::read(fd, data.data() + done, size_t(data.size() - done));
        // A signal interrupted the call before it read anything; the same read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
        // The file became shorter after fstat. What was read is kept, and the truncate below drops
        // the unused tail of the buffer.
        if (n == 0)
            break;
        done += n;
    }
    data.truncate(done);
    return data;
}

// Keys are positions in the list passed in, which must therefore be the bounded history that
// buildPrompt works on. A picture that cannot be read has no entry, and its message then appears
// as plain text; one bad file does not stop the others.
HistoryPictures readHistoryPictures(const QList<WeChatMessage> &messages, const QString &imagesFolder)
{
    HistoryPictures pictures;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const auto &path = messages[i].imagePath();
        if (!path)
            continue;
        QString reason;
        if (auto data = readPicture(*path, imagesFolder, &reason))
            pictures.insert(i, std::move(*data));
        else
            // A stored path may hold any character: spelled out, it stays on its line.
            Log::write(u"WeChatReply",
                QStringLiteral("Skipped history picture ") + *path + QStringLiteral(": ") + reason);
    }
    return pictures;
}

ReplyPrompt buildPrompt(const ReplyRequest &request, const QDateTime &now, const QTimeZone &timeZone)
{
    return buildPrompt(request,
        readHistoryPictures(boundedRecentHistory(request.history), request.imagesFolder), now, timeZone);
}

// Assembles the prompt without touching the disk, from the pictures already read. The choice of
// pictures comes first, because the history lines, the hints and the content parts all depend on
// which ones remain.
ReplyPrompt buildPrompt(const ReplyRequest &request, const HistoryPictures &readPictures,
    const QDateTime &now, const QTimeZone &timeZone)
{
    ReplyPrompt out;
    const QList<WeChatMessage> bounded = boundedRecentHistory(request.history);
    out.historyCount = bounded.size();

    // Trimmed first, so a context of nothing but whitespace counts as none and does not push out
    // the pictures.
    QString web = Text::trimmed(request.webContextJSON.value_or(QString()));
    if (Text::graphemeCount(web) > WebContextLimit)
        web = Text::graphemePrefix(web, WebContextLimit) + kTruncated;
    out.hasWebContext = !web.isEmpty();
    // Counted after the cut and with the marker included, so it describes the text actually sent.
    out.webChars = Text::graphemeCount(web);

    // History pictures: the last four readable ones, none beside web context.
    QList<HistoryPicture> pictures;
    // Walking by position puts the pictures in chronological order, which iterating the hash would
    // not.
    for (qsizetype i = 0; i < bounded.size(); ++i) {
        const auto it = readPictures.constFind(i);
        if (it != readPictures.constEnd())
            pictures.append({ i, bounded[i].imagePath().value_or(QString()), *it });
    }
    // Web context takes precedence over history pictures; the screenshot is not affected.
    // Otherwise the newest four stay: of six, the ones at 2 to 5 remain.
    if (out.hasWebContext)
        pictures.clear();
    else if (pictures.size() > PictureLimit)
        pictures = pictures.mid(pictures.size() - PictureLimit);
    out.pictureCount = pictures.size();
    // Numbered only after the selection, so the labels run from 1 without gaps. The content parts
    // below count the same way; if the two differed, the model would link a line to the wrong
    // picture.
    QHash<qsizetype, QString> labels;
    for (qsizetype k = 0; k < pictures.size(); ++k)
        labels.insert(pictures[k].msgIndex, QStringLiteral("图#") + QString::number(k + 1));

    QStringList historyLines;
    for (qsizetype i = 0; i < bounded.size(); ++i) {
        const WeChatMessage &message = bounded[i];
        // Every sender other than "me" is given the contact's name, so a history line does not
        // tell apart several other people.
        const QString who = message.sender == QLatin1String("me") ? QStringLiteral("我") : request.contact;
        const QString when
            = message.time.isEmpty() ? QString() : QStringLiteral(" [") + message.time + QLatin1Char(']');
        QString text = message.content;
        if (Text::graphemeCount(text) > MessageWeightLimit)
            text = Text::graphemePrefix(text, MessageWeightLimit) + kTruncated;
        // A complete line reads "我 [12:30]: 好 [图#2]"; a message without text has just the label
        // after the colon. Messages whose picture was dropped or unreadable get no label, so no
        // line refers to a picture that is not sent.
        if (labels.contains(i)) {
            const QString label = labels.value(i);
            historyLines.append(message.content.isEmpty()
                    ? QString(who + when + QStringLiteral(": [") + label + QLatin1Char(']'))
                    : QString(who + when + QStringLiteral(": ") + text + QStringLiteral(" [") + label
                        + QLatin1Char(']')));
        } else {
            historyLines.append(who + when + QStringLiteral(": ") + text);
        }
    }
    const QString historyText = historyLines.join(QLatin1Char('\n'));

    // Configured settings win and take the custom prompt in as an extra section; without them the
    // custom prompt replaces the default entirely.
    if (request.chatSettings && request.chatSettings->isConfigured())
        out.systemPrompt = buildSettingsPrompt(*request.chatSettings, request.contact, request.prompt);
    else if (!request.prompt.isEmpty())
        out.systemPrompt = request.prompt;
    else
        out.systemPrompt = defaultSystemPrompt();

    QString webBlock;
    if (out.hasWebContext)
        webBlock
            = QStringLiteral(
                  "\n当前 Chrome 网页结构化上下文（来自 Chrome 插件；与聊天历史和截图共同作为上下文）：\n")
            + web
            + lines({
                u"",
                u"",
                u"使用要求：",
                u"- 优先根据 contextPackage.replyTarget "
                u"判断用户当前要回复的是回答、评论、帖子还是普通输入框。",
                u"- 如果 contextPackage.selectedText 不为空，优先把选中文本作为用户关注的上下文。",
                u"- 不要把网页导航、按钮、侧栏、输入框占位文字当成正文。",
                u"- Chrome 上下文只在当前窗口是 Chrome "
                u"且插件桥接成功时出现；回复必须直接服务于当前输入框所在位置，不要泛泛总结整个页面。",
            });

    // Depends on the pictures left after selection, so the markers are explained only when history
    // lines carry them.
    const QString pictureHint = pictures.isEmpty()
        ? QString()
        : QStringLiteral("\n\n（聊天记录中的 [图#N] 标记对应下方附带的图片，请结合图片内容理解上下文）");
    const QString screenshotHint = request.screenshot
        ? QStringLiteral("\n\n（【最新轮次截图】已附在上方，它比历史记录更新，优先级最高。请优先根据截图里最"
                         "底部、最靠近输入框的最新消息判断对方刚说了什么、当前对话走到哪里，再结合历史记录生"
                         "成回复。不要把输入框、侧边栏、按钮或模型设置当成聊天消息。）")
        : QString();

    // An absent identity and an empty one are treated alike.
    const bool hasIdentity = request.myIdentity && !request.myIdentity->isEmpty();
    QString identityBlock;
    // Without a template, an unknown identity adds nothing. With one, the block is present in any
    // case, and an unknown identity becomes a request to infer it from the screenshot and the
    // application's rules.
    if (!request.appTemplate) {
        if (hasIdentity)
            identityBlock = QStringLiteral("\n\n当前用户身份识别结果：") + *request.myIdentity
                + QStringLiteral("\n你必须以该身份作为「我」回复。");
    } else {
        // The name in the request takes precedence; the template's name fills in when that is
        // empty.
        const QString app
            = request.appDisplayName.isEmpty() ? request.appTemplate->displayName : request.appDisplayName;
        const QString identityLine = hasIdentity
            ? QStringLiteral("\n当前用户身份识别结果：") + *request.myIdentity
            : QStringLiteral("\n当前用户身份识别结果：未确认，请根据截图和应用规则判断");
        identityBlock = QStringLiteral("\n当前聊天应用：") + app + QStringLiteral("\n应用回复规则：\n")
            + request.appTemplate->replyPrompt + identityLine
            + QStringLiteral("\n你必须以当前用户身份作为「我」回复。不要站在联系人、群里其他成员、机器人或应"
                             "用系统的角度说话。");
    }

    const QString name = request.contact.isEmpty() ? QStringLiteral("对方") : request.contact;
    // With no history the heading is replaced by a sentence pointing the model to the screenshot,
    // so that it does not look for messages under an empty title.
    const QString historySection = historyText.isEmpty()
        ? QStringLiteral("（暂无历史记录，请根据当前截图判断对话内容）")
        : QStringLiteral("以下是我与") + name + QStringLiteral("的历史聊天记录：\n\n") + historyText;

    QString closing;
    // An empty instruction falls back to the general closing. Both closings end in a colon that
    // asks for the reply alone, so they must stay last in the user text.
    if (request.instruction && !request.instruction->isEmpty()) {
        closing = QStringLiteral("\n\n用户指令：") + *request.instruction
            + lines({
                u"",
                u"",
                u"请根据当前时间信息、网页结构化上下文、最新截图、聊天记录和用户指令，以「我」的身份生成一条"
                u"可直接发送到当前输入框的回复。回复必须口语化，像真人发消息一样随意自然，严禁书面语或 AI "
                u"腔，可以用语气词，按照用户指令的方向来写。只输出这一条回复，不要解释，不要前缀，不要候选列"
                u"表：",
            });
    } else {
        closing = lines({
            u"",
            u"",
            u"请仔细阅读当前时间信息、网页结构化上下文、最新截图和以上聊天记录，理解当前输入框所在位置、正在"
            u"回复的对象和话题走向，然后以「我」的身份生成一条可直接发送到当前输入框的回复。回复必须口语化，"
            u"像真人发消息一样随意自然，严禁书面语或 AI "
            u"腔，可以用哈、啊、嗯等语气词，自然承接上文。只输出这一条回复，不要解释，不要前缀，不要候选列表"
            u"：",
        });
    }

    // The blocks bring their own leading line breaks, so an empty one leaves no gap.
    out.userText = currentTimeContextBlock(now, timeZone) + QStringLiteral("\n\n") + historySection
        + pictureHint + screenshotHint + webBlock + identityBlock + closing;

    // Filled only when there is an image to send; generateReply chooses the provider call by
    // whether this list is empty. Two pictures and a screenshot make seven parts: a label and an
    // image for each of the three, then the text.
    if (!pictures.isEmpty() || request.screenshot) {
        for (qsizetype k = 0; k < pictures.size(); ++k) {
            out.userContent.append(
                ContentParts::text(QStringLiteral("图#") + QString::number(k + 1) + QLatin1Char(':')));
            out.userContent.append(ContentParts::jpegImage(pictures[k].data));
        }
        if (request.screenshot) {
            out.userContent.append(ContentParts::text(QStringLiteral("【最新轮次截图】:")));
            out.userContent.append(ContentParts::jpegImage(*request.screenshot));
        }
        // The text comes last because the screenshot hint in it says that the screenshot is
        // attached above.
        out.userContent.append(ContentParts::text(out.userText));
    }
    return out;
}

// The parameters are taken by value because the coroutine suspends: its frame then owns the
// request and shares the provider until the reply is complete, even if the caller's own copies are
// gone.
QCoro::Task<QString> generateReply(ReplyRequest request, std::shared_ptr<MultimodalLLMProvider> provider,
    ChunkHandler onChunk, QDateTime now, QTimeZone timeZone, CancelToken token)
{
    // Reading pictures touches the disk; it never holds up the caller's thread.
    HistoryPictures pictures;
    const QList<WeChatMessage> bounded = boundedRecentHistory(request.history);
    // Without a picture path in the bounded history, the thread pool and the extra suspension are
    // skipped.
    if (std::any_of(bounded.cbegin(), bounded.cend(),
            [](const WeChatMessage &m) { return m.imagePath().has_value(); })) {
        // QPromise can only be moved, while the pool's function object must be copyable, hence the
        // shared pointer.
        auto promise = std::make_shared<QPromise<HistoryPictures>>();
        QFuture<HistoryPictures> reading = promise->future();
        promise->start();
        // The lambda captures copies and never the request itself, so the worker shares no local
        // variable with the suspended coroutine.
        QThreadPool::globalInstance()->start([promise, bounded, folder = request.imagesFolder] {
            promise->addResult(readHistoryPictures(bounded, folder));
            // Completes the future, which lets the coroutine waiting on it continue.
            promise->finish();
        });
        pictures = co_await reading;
    }
    // The request has not changed since the history was bounded above, so buildPrompt arrives at
    // the same list and the picture positions still match.
    const ReplyPrompt prompt = buildPrompt(request, pictures, now, timeZone);
    const QString name = request.contact.isEmpty() ? QStringLiteral("对方") : request.contact;
    const QString app = request.appTemplate ? request.appTemplate->displayName : request.appDisplayName;
    // The contact may be a web page's title, the identity the model's reading: cut like every
    // field from outside.
    Log::writeLine(
        QStringLiteral(
            "[WeChatReply] ╔══════════ REQUEST (2/2: Reply) ══════════\n[WeChatReply] ║ Contact : ")
        + Log::peerField(name) + QStringLiteral("\n[WeChatReply] ║ App     : ") + Log::peerField(app)
        + QStringLiteral(" identity=") + Log::peerField(request.myIdentity.value_or(QString()))
        + QStringLiteral("\n[WeChatReply] ║ History : ") + QString::number(prompt.historyCount)
        + QStringLiteral(" msgs, ") + QString::number(prompt.pictureCount)
        + QStringLiteral(" history images, screenshot=")
        + (request.screenshot ? QStringLiteral("true") : QStringLiteral("false"))
        + QStringLiteral(", webContext=")
        + (prompt.hasWebContext ? QStringLiteral("true") : QStringLiteral("false"))
        + QStringLiteral(", textChars=") + QString::number(Text::graphemeCount(prompt.userText))
        + QStringLiteral(", webChars=") + QString::number(prompt.webChars)
        + QStringLiteral("\n[WeChatReply] ╠── System Prompt ──────────────────────────\n")
        + boxed(prompt.systemPrompt)
        + QStringLiteral("\n[WeChatReply] ╠── User Message ───────────────────────────\n")
        + boxed(prompt.userText)
        + QStringLiteral("\n[WeChatReply] ╚══════════════════════════════════════════"));
    QString reply;
    // The same system prompt goes out either way. Only the user message differs: a list of parts
    // with images, or the plain user text.
    if (!prompt.userContent.isEmpty()) {
        logMultimodalMessages(prompt.systemPrompt, prompt.userContent);
        // Nothing is caught here or in the text-only branch: an exception from the provider
        // reaches whoever awaits this task, and the response block below is then not logged.
        reply = co_await provider->chatStreamWithImages(
            prompt.systemPrompt, prompt.userContent, onChunk, token);
    } else {
        Log::writeLine(QStringLiteral("[WeChatReply] Text-only path, 2 messages"));
        QList<ChatMessage> messages { { ChatMessage::Role::system, prompt.systemPrompt },
            { ChatMessage::Role::user, prompt.userText } };
        reply = co_await provider->chatStream(messages, onChunk, token);
    }
    Log::writeLine(
        QStringLiteral("[WeChatReply] ╔══════════ RESPONSE (2/2: Reply) ══════════\n[WeChatReply] ║\n")
        + boxed(reply)
        + QStringLiteral("\n[WeChatReply] ║\n[WeChatReply] ╚═══════════════════════════════════════════"));
    co_return reply;
}

} // namespace WeChatReplyService
