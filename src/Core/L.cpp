/*
 * Holds the application's visible texts in English and Chinese and hands them out by key. The
 * literal rows are turned once, on first use, into a table for lookups and a list of keys in row
 * order, and both are only read afterwards. A text request goes through a lookup that falls back
 * from the wanted language to English and then to the key itself; the overloads without a language
 * take it from the settings on each call. Two texts bypass that chain and carry their own English
 * wording as a last resort. Patterns with placeholders come out of the lookup unfilled, and the
 * caller passes them on to the formatting functions with the values.
 */
#include "L.h"

#include "Core/SettingsStore.h"

namespace L {

namespace {

// One text with its two translations. The views point into string literals, which live as long as
// the program, so the whole array can be constexpr and the strings built from it later need no
// copy of the characters. A view of a temporary buffer must not go in here, because the table
// would go on pointing at it.
struct Row
{
    // Matched exactly, including case. It is also what the user sees when a lookup finds nothing,
    // and it should occur in one row only: the key list gets an entry for each row, so a repeated
    // key would be listed twice.
    QStringView key;
    // Shown for English and used by lookup() when the wanted language has no entry. Where a text
    // is the same in both languages, it is written out in both columns, since an empty column
    // would count as a found, empty text and not trigger the fallback.
    QStringView en;
    // Placeholders are filled by position, so they must stand for the same values in the same
    // order as in the English text. For resetsInHoursMinutes both columns take the hours first and
    // the minutes second; swapping them in one language would show 2 hr 5 min as 5 hours and 2
    // minutes.
    QStringView zh;
};

// Key, English, Chinese; in table order.
// clang-format off
constexpr Row rows[] = {
    {u"home", u"Home", u"首页"},
    {u"autoChat", u"AutoChat", u"智能聊天"},
    {u"settings", u"Settings", u"设置"},
    {u"back", u"Back", u"返回"},
    {u"appName", u"Dictra", u"墨语匣"},
    {u"tagline", u"Make replies easier", u"让回复更轻松"},
    {u"ready", u"Ready", u"就绪"},
    {u"noModelConfigured", u"No model configured", u"未配置模型"},
    {u"keyboardShortcuts", u"KEYBOARD SHORTCUTS", u"快捷键"},
    {u"voiceToText", u"Voice to Text", u"语音转文字"},
    {u"translate", u"Translate", u"翻译"},
    {u"qa", u"Q&A", u"Q&A"},
    {u"autoReply", u"Auto Reply", u"自动回复"},
    {u"instructionReply", u"Instruction Reply", u"指令回复"},
    {u"recording", u"Recording...", u"录音中..."},
    {u"recordingTranslate", u"Recording for translation...", u"录音中（翻译）..."},
    {u"recordingQA", u"Recording question...", u"录音中（问答）..."},
    {u"processing", u"Processing", u"处理中"},
    {u"copiedAndPasted", u"Copied and pasted", u"已复制并粘贴"},
    {u"pasted", u"Pasted", u"已粘贴"},
    {u"listening", u"Listening...", u"聆听中..."},
    {u"askingQuestion", u"Asking question...", u"提问中..."},
    {u"thinking", u"Thinking...", u"思考中..."},
    {u"stageAnalyzing", u"Analyzing chat...", u"理解聊天内容..."},
    {u"stageGenerating", u"Generating reply...", u"正在生成回复..."},
    {u"stageInstructionGenerating", u"Generating with instruction...", u"按指令生成回复..."},
    {u"stagePasting", u"Pasting reply...", u"正在粘贴回复..."},
    {u"stageDone", u"Done", u"已完成"},
    {u"stageError", u"Error", u"出错了"},
    {u"stageRecognizing", u"Recognizing speech...", u"语音识别中..."},
    {u"stageGeneratingCandidates", u"Generating candidates...", u"正在生成候选回复..."},
    {u"instructionHint", u"Say how you want to reply", u"说出你想怎么回复"},
    {u"contacts", u"Contacts", u"联系人"},
    {u"searchContacts", u"Search contacts", u"搜索联系人"},
    {u"manage", u"Manage", u"管理"},
    {u"done", u"Done", u"完成"},
    {u"selectAll", u"Select All", u"全选"},
    {u"deselectAll", u"Deselect", u"取消全选"},
    {u"deleteSelected", u"Delete Selected", u"删除所选"},
    {u"messages", u"messages", u"条消息"},
    {u"msgs", u"msgs", u"msgs"},
    {u"chatStrategy", u"Contact Chat Strategy", u"联系人聊天策略"},
    {u"delete", u"Delete", u"删除"},
    {u"cancel", u"Cancel", u"取消"},
    {u"save", u"Save", u"保存"},
    {u"clear", u"Clear", u"清空"},
    {u"copy", u"Copy", u"复制"},
    {u"deleteContact", u"Delete Contact", u"删除联系人"},
    {u"selectContact", u"Select a contact to view context", u"选择联系人以查看上下文"},
    {u"emptyStateHint", u"Press fn+R to auto-reply · fn+I for instruction", u"按 fn+R 自动回复 · fn+I 指令回复"},
    {u"analyzingScreenshot", u"Analyzing screenshot...", u"分析截图中..."},
    {u"generatingReply", u"Generating reply...", u"生成回复中..."},
    {u"autoReplyLabel", u"Auto Reply", u"自动回复"},
    {u"setChatStrategy", u"Set contact strategy", u"设置联系人聊天策略"},
    {u"chatGoal", u"Chat Goal", u"聊天目标"},
    {u"chatGoalPlaceholder", u"Dating, tech exchange, maintain relationship...", u"约会、技术交流、维护关系..."},
    {u"otherPersonInfo", u"Other Person", u"对方信息"},
    {u"otherPersonPlaceholder", u"Who they are, relationship...", u"对方是谁、什么关系..."},
    {u"myPersona", u"My Persona", u"我的人设"},
    {u"myPersonaPlaceholder", u"The image you want to project...", u"想展现的形象..."},
    {u"additionalNotes", u"Additional Notes", u"补充说明"},
    {u"additionalNotesPlaceholder", u"Other notes...", u"其他注意事项..."},
    {u"templateFriendChat", u"Friend Chat", u"朋友闲聊"},
    {u"templateWorkmate", u"Work Colleague", u"工作同事"},
    {u"templateDate", u"Dating", u"相亲约会"},
    {u"templateClient", u"Client Relations", u"客户维护"},
    {u"templateFamily", u"Family Elder", u"家人长辈"},
    {u"templateVoice", u"Voice Fill", u"语音填写"},
    {u"voiceRecording", u"Recording, describe the scenario", u"录音中，请描述聊天场景"},
    {u"voiceFinish", u"Done", u"完成"},
    {u"voiceAnalyzing", u"Recognizing...", u"识别中..."},
    {u"reference", u"Reference", u"参考"},
    {u"question", u"Question", u"问题"},
    {u"answer", u"Answer", u"回答"},
    {u"copied", u"Copied!", u"已复制!"},
    {u"copyAnswer", u"Copy Answer", u"复制回答"},
    {u"providerMode", u"Provider Mode", u"服务模式"},
    {u"provider", u"Model Provider", u"模型服务商"},
    {u"providerBailian", u"Bailian", u"百炼"},
    {u"providerQwenCloudIntl", u"QwenCloud-intl", u"千问云-国际"},
    {u"general", u"General", u"通用"},
    {u"targetLanguage", u"Target Language", u"翻译目标语言"},
    {u"launchAtStartup", u"Launch at Login", u"开机启动"},
    {u"saveSettings", u"Save Settings", u"保存设置"},
    {u"settingsSaved", u"Settings saved", u"设置已保存"},
    {u"apiKey", u"API Key", u"API Key"},
    {u"baseUrl", u"Base URL", u"Base URL"},
    {u"llmModel", u"Reply Model", u"回复模型"},
    {u"asrModel", u"ASR", u"语音识别"},
    {u"visionModel", u"Chat Vision Model", u"聊天理解模型"},
    {u"labelReply", u"Reply", u"回复"},
    {u"labelVision", u"Vision", u"理解"},
    {u"prompts", u"Prompts", u"提示词"},
    {u"asrPrompt", u"Transcription Prompt", u"转录提示词"},
    {u"translationPrompt", u"Translation Prompt", u"翻译提示词"},
    {u"qaPrompt", u"Q&A Prompt", u"问答提示词"},
    {u"autoReplyPromptHint", u"Customize in Smart Chat", u"可在「智能聊天」中单独设置"},
    {u"instructionReplyPromptHint", u"Customize in Smart Chat", u"可在「智能聊天」中单独设置"},
    {u"promptGuideTitle", u"Per-contact settings", u"按联系人单独设置"},
    {u"promptGuideBody", u"Open Smart Chat, right-click a contact to set contact strategy, or set an app-specific prompt.", u"进入「智能聊天」，右键联系人设置联系人聊天策略，也可为 App 设置专属 Prompt。"},
    {u"model", u"Model", u"模型"},
    {u"language", u"Language", u"语言"},
    {u"send", u"Send", u"发送"},
    {u"candidateSettings", u"Candidate Replies", u"候选回复"},
    {u"enableCandidateSelection", u"Choose from several replies", u"从多个回复中选择"},
    {u"candidateCount", u"Number of candidates", u"候选数量"},
    {u"displayStyle", u"Display Style", u"显示样式"},
    {u"styleCard", u"Cards", u"卡片"},
    {u"styleList", u"List", u"列表"},
    {u"regenerate", u"Regenerate", u"重新生成"},
    {u"contentBlocked", u"Image contains sensitive content and was rejected by the model", u"图片包含敏感内容，已被大模型拒绝处理"},
    {u"cancelled", u"Cancelled", u"已取消"},
    {u"requestTimedOut", u"Request timed out", u"请求超时"},
    {u"networkError", u"Network error", u"网络错误"},
    {u"noInternetTitle", u"No Internet Connection", u"没有互联网连接"},
    {u"noInternetBody", u"Your computer is not connected to the Internet. Please check your connection in System Settings.", u"您的计算机未连接到互联网。请在系统设置中检查连接。"},
    {u"openSystemSettings", u"Open System Settings", u"打开系统设置"},
    // Network banner and the provider card's Network item, where no settings tool can open them.
    {u"noNetworkSettings", u"This desktop has no network settings that Dictra can open.", u"此桌面没有 Dictra 能打开的网络设置。"},
    // The banner's body where nothing can open the network settings: what to check, without them.
    {u"noInternetBodyWithoutSettings", u"Your computer is not connected to the Internet. Please check that its network cable is plugged in or that it is connected to a Wi-Fi network.", u"您的计算机未连接到互联网。请检查网线是否已插好，或是否已连接到 Wi-Fi 网络。"},
    {u"providerChecking", u"Checking connection...", u"检查连接中..."},
    {u"providerCheckOk", u"Connected", u"连接正常"},
    {u"providerNoApiKey", u"API Key not configured", u"未配置 API Key"},
    {u"providerInvalidApiKey", u"Invalid API Key", u"API Key 无效"},
    {u"providerNetworkError", u"Network connection failed", u"网络连接失败"},
    {u"providerCheckFailed", u"Connection check failed", u"连接检查失败"},
    {u"goToSettings", u"Go to Settings", u"前往设置"},
    {u"notConfigured", u"Not configured", u"未配置"},
    {u"permAccessibility", u"Accessibility", u"辅助功能"},
    {u"permScreenRecording", u"Screen Recording", u"屏幕录制"},
    {u"permNetwork", u"Network", u"网络"},
    {u"authWelcome", u"Welcome to", u"欢迎使用"},
    {u"authSubtitle", u"Sign in with a one-time code", u"通过验证码登录"},
    {u"authLoginEmail", u"Email", u"邮箱"},
    {u"authLoginPhone", u"Phone", u"手机号"},
    {u"authEmailPlaceholder", u"Enter your email address", u"输入邮箱地址"},
    {u"authPhonePlaceholder", u"Enter phone number", u"输入手机号码"},
    {u"authContinue", u"Continue", u"继续"},
    {u"authSending", u"Sending...", u"发送中..."},
    {u"authEmailHint", u"We'll email you a 6-digit code. No password needed.", u"我们会发送一个6位验证码至您的邮箱，无需密码"},
    {u"authPhoneHint", u"We'll send a 4-digit code to your phone.", u"我们会发送一个4位验证码至您的手机"},
    {u"authLegalPrefix", u"I have read and agree to", u"我已阅读并同意"},
    {u"authLegalLink", u"Terms of Service and Privacy Policy", u"服务条款和隐私政策"},
    {u"authLegalRequired", u"Please read and agree to the Terms and Privacy Policy first.", u"请先阅读并同意服务条款和隐私政策"},
    {u"authLegalAgreeContinue", u"Agree and Continue", u"同意协议并继续"},
    {u"authLegalCancel", u"Cancel", u"取消"},
    {u"legalLoading", u"Loading agreements...", u"正在加载协议..."},
    {u"legalLoadFailed", u"Failed to load agreements", u"协议加载失败"},
    {u"legalClose", u"Close", u"关闭"},
    {u"authCheckEmail", u"Check your email", u"查看邮件"},
    {u"authCheckPhone", u"Check your SMS", u"查看短信"},
    {u"authCodeSentTo", u"Code sent to", u"验证码已发送至"},
    {u"authCheckSpam", u"If it does not arrive, check your spam folder.", u"如果没收到，请检查垃圾邮箱"},
    {u"authChangeEmail", u"Change email", u"修改邮箱"},
    {u"authChangePhone", u"Change phone", u"修改手机号"},
    {u"authVerify", u"Verify", u"验证"},
    {u"authVerifying", u"Verifying...", u"验证中..."},
    {u"authResendCode", u"Resend code", u"重新发送验证码"},
    {u"authSignOut", u"Sign Out", u"退出登录"},
    {u"supabase", u"Supabase", u"Supabase"},
    {u"supabaseProjectURL", u"Project URL", u"项目 URL"},
    {u"supabaseAnonKey", u"Anon Key", u"匿名密钥"},
    {u"account", u"Account", u"账户"},
    {u"membershipTitle", u"Dictra Built-in", u"Dictra 内置服务"},
    {u"membershipBuiltIn", u"Official", u"官方内置"},
    {u"membershipLoginRequired", u"Sign in to use built-in service", u"登录后即可使用内置服务"},
    {u"usageSession", u"5-Hour Usage", u"五小时用量"},
    {u"usageWeekly", u"This week", u"本周用量"},
    {u"usageCreditsBalance", u"Credits", u"余额"},
    {u"resetsAt", u"Resets %@", u"%@重置"},
    {u"resetsInHoursMinutes", u"Resets in %d hr %d min", u"%d小时%d分钟后重置"},
    {u"resetsInHours", u"Resets in %d hr", u"%d小时后重置"},
    {u"resetsInMinutes", u"Resets in %d min", u"%d分钟后重置"},
    {u"openLogs", u"Open Logs", u"打开日志"},
    {u"bluetoothKeepAlive", u"Bluetooth Keep-Alive", u"蓝牙保持"},
    {u"connectingDevice", u"Connecting", u"连接中"},
    {u"translatingTo", u"Translating → %@", u"翻译中 → %@"},
    {u"deleteConfirm", u"Delete all chat history with %@?", u"删除与 %@ 的所有聊天记录？"},
    {u"bulkDeleteConfirm", u"Delete %@ selected contacts and their chat history?", u"删除选中的 %@ 个联系人及其聊天记录？"},
    {u"chatNotSaved", u"Could not save the chat with %@; it is saved again with the next change", u"未能保存与 %@ 的聊天记录，下次更改时会再次保存"},
    {u"deletionsForgotten", u"Deleted; the record of deletions is full, so what it had to forget comes back at the next start from %@", u"已删除；删除记录已满，被遗忘的内容会在下次启动时从 %@ 恢复"},
    {u"messagesReadAgain", u"The messages cannot be read just now; they are read again when next shown", u"暂时无法读取这些消息，下次显示时会再次读取"},
    {u"messagesMovedAside", u"The stored messages could not be read; their file was kept as %@", u"无法读取已保存的消息，原文件已另存为 %@"},
    // The first-run tutorial.
    {u"tutorialSkip", u"Skip", u"跳过教程"},
    {u"tutorialSkipStep", u"Skip Step", u"跳过此步"},
    {u"tutorialNext", u"Next", u"下一步"},
    {u"tutorialClose", u"Close", u"关闭"},
    {u"tutorialBack", u"Back", u"上一步"},
    {u"tutorialTitleWelcome", u"Welcome", u"欢迎"},
    {u"tutorialTitlePermissions", u"Permissions", u"权限设置"},
    {u"tutorialTitlePractice", u"Shortcut Practice", u"快捷键练习"},
    {u"tutorialDone", u"Done", u"完成"},
    {u"tutorialWelcomeTitle", u"Learn Dictra in one minute", u"用 1 分钟学会墨语匣"},
    {u"tutorialWelcomeText", u"Enable permissions first, then try each shortcut once. Click Next after each successful shortcut.", u"先开启必要权限，再跟着练一遍常用快捷键。每个步骤完成后点击下一步继续。"},
    {u"tutorialStart", u"Start Tutorial", u"开始教程"},
    {u"tutorialPermTitle", u"Enable two permissions", u"开启两个权限"},
    {u"tutorialPermText", u"Accessibility listens for shortcuts and pastes results; Screen Recording reads chat windows.", u"辅助功能用于监听快捷键和自动粘贴；屏幕录制用于理解聊天窗口。"},
    {u"tutorialPermAccessibilityDesc", u"Allow Dictra to listen for fn shortcuts and paste results.", u"允许墨语匣监听 fn 快捷键并完成自动粘贴。"},
    {u"tutorialPermScreenRecordingDesc", u"Allow Dictra to inspect chat windows for auto and instruction replies.", u"允许墨语匣截图识别聊天窗口，用于自动回复和指令回复。"},
    {u"tutorialPermAccessibilityLinux", u"On Linux: an X11 session with XTest and XInput, or the input group and /dev/uinput.", u"Linux 上需要 X11 会话（XTest 与 XInput），或 input 用户组与 /dev/uinput。"},
    {u"tutorialPermScreenRecordingLinux", u"On Linux: an X11 session with the Composite extension.", u"Linux 上需要带 Composite 扩展的 X11 会话。"},
    {u"tutorialPermEnabled", u"Enabled", u"已开启"},
    {u"tutorialPermOpen", u"Open", u"去开启"},
    {u"tutorialCheckAgain", u"Check Again", u"重新检测"},
    {u"tutorialContinue", u"Continue", u"继续"},
    {u"tutorialRetry", u"Retry", u"重试"},
    {u"tutorialCompleteTitle", u"Tutorial Complete", u"教程完成"},
    {u"tutorialCompleteText", u"You can reopen this tutorial from the account menu.", u"以后可以从右上角个人菜单再次打开教程。"},
    {u"tutorialReview", u"Review Shortcuts", u"再看一遍快捷键"},
    {u"tutorialStartUsing", u"Start Using", u"开始使用"},
    {u"tutorialOr", u"or", u"或"},
    {u"tutorialStatusWaiting", u"Waiting for shortcut", u"等待按下快捷键"},
    {u"tutorialStatusDetected", u"Shortcut detected", u"已检测到按键"},
    {u"tutorialStatusRunning", u"Running", u"正在执行功能"},
    {u"tutorialStatusFailed", u"Try again", u"未成功，请重试"},
    {u"tutorialResultPreview", u"Result Preview", u"结果预览"},
    {u"tutorialPlaceholderWorking", u"Recognizing and generating. The result will appear here.", u"正在识别和生成，结果会显示在这里。"},
    {u"tutorialPlaceholderAfter", u"After completion, the %@ result will appear here.", u"完成后，%@的结果会显示在这里。"},
    {u"tutorialPlaceholderFailed", u"This step has not succeeded yet. Retry to see the result here.", u"这一步还没有成功，重试后结果会显示在这里。"},
    {u"tutorialInstructionTranscribe", u"Press fn to start, say one sentence, then press fn again to finish. The result appears below.", u"按 fn 开始，说一句话；说完后再次按 fn 结束，结果会显示在下方。"},
    {u"tutorialInstructionTranslate", u"Press fn + Shift or fn + T to start, then press fn again to finish.", u"按 fn + Shift，或按 fn + T 开始；说完后再次按 fn 结束。"},
    {u"tutorialInstructionQa", u"Press fn + Q to start, ask a question, then press fn again to finish.", u"可选中一段文字作为上下文，再按 fn + Q 提问；说完后再次按 fn 结束"},
    {u"tutorialInstructionAutoReply", u"Open a chat window, place the cursor in the input box, then press fn + R to generate and paste a reply.", u"先打开微信、QQ 或任意聊天窗口，把光标放到输入框，然后按 fn + R 自动生成并粘贴回复。"},
    {u"tutorialInstructionInstructionReply", u"Open a chat window, place the cursor in the input box, press fn + I, say how you want to reply, then press fn again to finish and paste.", u"先打开聊天窗口，把光标放到输入框，按 fn + I，说出你想怎么回；说完后再次按 fn 结束并粘贴。"},
    // Application shell: the no-keyboard-access explanation and the update alert.
    {u"ok", u"OK", u"好"},
    {u"accessibilityUnavailableTitle", u"Dictra cannot use the keyboard here", u"Dictra 在此桌面无法使用键盘"},
    {u"accessibilityUnavailableBody", u"Dictra listens for the fn key, pastes and reads the selected text through the X server's XTest and XInput extensions. This desktop does not offer them (a Wayland session does not), so the shortcuts will not work. Choose an X11 (Xorg) session at the login screen to use them.", u"Dictra 通过 X 服务器的 XTest 和 XInput 扩展监听 fn 键、粘贴并读取选中的文字。当前桌面不提供这些扩展（Wayland 会话不提供），因此快捷键无法使用。请在登录界面选择 X11（Xorg）会话后再使用。"},
    {u"updatesRequirePackagedApp", u"Updates require a packaged app", u"更新需要安装版应用"},
    {u"updaterNotAvailable", u"The updater is not available for this launch.", u"本次启动无法使用更新程序。"},
    {u"updaterReasonDevelopmentRun", u"Dictra is running from its build folder, which is never updated. Install it (cmake --install build-app) or install its package, and update that copy through the package manager.", u"Dictra 正从构建目录运行，该目录不会被更新。请安装它（cmake --install build-app）或安装其软件包，并通过包管理器更新。"},
    {u"updaterReasonPackageManager", u"Dictra is updated by your system's package manager, not by itself.", u"Dictra 由系统的包管理器更新，不会自行更新。"},
    {u"authResendCountdown", u"Resend in %@s", u"重新发送 (%@s)"},
    {u"accountServerNotConfigured", u"No account server is configured. Set \"apiBaseURL\" of the \"prod\" entry in %@ to your backend's address and start Dictra again.", u"尚未配置账户服务器。请在 %@ 中把 \"prod\" 条目的 \"apiBaseURL\" 设为你的后端地址，然后重新启动墨语匣。"},
    // Main window: the sign-in-required check result, the history-cache clean-up, the account
    // menu's items, the extension footer item and the fixed tooltips.
    {u"authLoginRequired", u"Your sign-in has expired. Please sign in again.", u"登录已过期，请重新登录"},
    {u"historyCacheConfirmTitle", u"Clear history cache?", u"清理历史缓存？"},
    {u"historyCacheConfirmMessage", u"Temporary reply history cache will be cleared. About %@ may be freed. Chat history, contacts, long-term messages, and chat images will not be deleted.", u"将清理临时回复历史缓存，预计可释放约 %@。不会删除聊天历史、联系人、长期消息和聊天图片。"},
    {u"historyCacheClearButton", u"Clear Cache", u"确认清理"},
    {u"historyCacheCleared", u"Cache cleared", u"缓存已清理"},
    {u"historyCachePartlyCleared", u"Some cache could not be cleared", u"部分缓存未能清理"},
    {u"byteCount", u"%@ bytes", u"%@ 字节"},
    {u"menuTutorial", u"Tutorial", u"使用教程"},
    {u"menuChromeExtension", u"Chrome Extension", u"Chrome 插件"},
    {u"menuClearHistoryCache", u"Clear History Cache", u"清理历史缓存"},
    {u"footerChrome", u"Chrome", u"Chrome 插件"},
    {u"footerChromeTooltip", u"Chrome extension provides web page context", u"Chrome 插件用于获取网页上下文"},
    {u"tooltipConfigureProvider", u"配置服务商", u"配置服务商"},
    {u"tooltipResetModel", u"恢复默认模型", u"恢复默认模型"},
    {u"tooltipResetBaseUrl", u"恢复默认 Base URL", u"恢复默认 Base URL"},
    {u"tooltipOpenPermission", u"点击前往系统设置开启权限", u"点击前往系统设置开启权限"},
    // Application prompt template editor: fixed Chinese texts in both languages.
    {u"appPromptTitle", u"%@ Prompt", u"%@ Prompt"},
    {u"appPromptEditTooltip", u"编辑%@ Prompt", u"编辑%@ Prompt"},
    {u"appPromptCustomized", u"已自定义", u"已自定义"},
    {u"appPromptBuiltIn", u"内置 Prompt", u"内置 Prompt"},
    {u"appPromptExplanation", u"理解 Prompt 用于截图解析，回复 Prompt 用于生成最终回复。Fn+R/Fn+I 会分别使用对应内容。", u"理解 Prompt 用于截图解析，回复 Prompt 用于生成最终回复。Fn+R/Fn+I 会分别使用对应内容。"},
    {u"appPromptUnderstandingTab", u"理解 Prompt", u"理解 Prompt"},
    {u"appPromptReplyTab", u"回复 Prompt", u"回复 Prompt"},
    {u"appPromptUnderstandingHelp", u"用于 Fn+R/Fn+I 的截图理解：识别布局、消息归属、当前用户身份和聊天内容。", u"用于 Fn+R/Fn+I 的截图理解：识别布局、消息归属、当前用户身份和聊天内容。"},
    {u"appPromptReplyHelp", u"用于生成最终回复：约束回复视角，确保站在当前用户身份接话。", u"用于生成最终回复：约束回复视角，确保站在当前用户身份接话。"},
    {u"appPromptUnderstandingPlaceholder", u"例如：飞书群聊消息可能全部靠左，当前用户优先从左上角账号名和自己发送消息旁的昵称判断...", u"例如：飞书群聊消息可能全部靠左，当前用户优先从左上角账号名和自己发送消息旁的昵称判断..."},
    {u"appPromptReplyPlaceholder", u"例如：回复必须站在 my_identity 对应的当前用户角度，不要冒充其他群成员...", u"例如：回复必须站在 my_identity 对应的当前用户角度，不要冒充其他群成员..."},
    {u"appPromptReset", u"恢复内置", u"恢复内置"},
    {u"appPromptResetTitle", u"恢复内置 Prompt？", u"恢复内置 Prompt？"},
    {u"appPromptResetMessage", u"当前自定义 Prompt 会被删除，并恢复为%@的内置 Prompt。", u"当前自定义 Prompt 会被删除，并恢复为%@的内置 Prompt。"},
    {u"appPromptResetConfirm", u"恢复", u"恢复"},
    // Contacts tab: a spoken description that did not become settings (the reason follows).
    {u"voiceDescriptionFailed", u"Voice fill failed: %@", u"语音填写失败：%@"},
    // Contacts tab: the reason when a spoken description was recognised as nothing at all.
    {u"voiceNoSpeech", u"No speech detected. Please try again.", u"未检测到语音，请重试"},
    // Contacts tab: the reason when the speech service never confirmed or answered the session.
    {u"voiceSpeechServiceNoAnswer", u"The speech service did not answer in time. Please try again.", u"语音服务未及时响应，请重试"},
    // Contacts tab: the web context card's title when the conversation has no subtitle.
    {u"contextObject", u"上下文对象", u"上下文对象"},
};
// clang-format on

struct Built
{
    // Serves the lookups by key; each row contributes one insertion with both languages.
    Table table;
    // Keeps the keys in the order of the rows, so that callers who list them do not depend on how
    // the table arranges its entries.
    QStringList keys;
};

// Gives the table and the key list that everything else here reads. They are built on the first
// call, so a program part that asks for a text during static initialisation still finds them
// filled. The reference stays valid until static objects are destroyed at exit.
const Built &built()
{
    // A function-local static is initialised exactly once, even if several threads arrive here
    // together; the others wait until the lambda has returned. Being const, the result is not
    // changed after that, and readers take no lock.
    static const Built instance = [] {
        Built b;
        // Room for all rows up front, so that the table does not have to grow repeatedly while it
        // is filled.
        b.table.reserve(int(std::size(rows)));
        // Each text refers to its literal in the program: some 800 strings fewer on the heap.
        const auto text
            = [](QStringView literal) { return QString::fromRawData(literal.constData(), literal.size()); };
        // fromRawData() copies no characters, which works only because the rows refer to literals.
        // Code that modifies such a string gets its own copy first, so the literal itself is never
        // written to.
        for (const Row &row : rows) {
            // The list and the table receive the same string, and both copies refer to the key's
            // literal in the row.
            const QString key = text(row.key);
            b.keys.append(key);
            // Both languages are stored for each row, even where a text is empty. A key found in
            // this table therefore has an entry for en and for zh, and the English fallback in
            // lookup() matters only for another language or for a different table passed in.
            b.table.insert(
                key, Texts { { AppLanguage::en, text(row.en) }, { AppLanguage::zh, text(row.zh) } });
        }
        return b;
    }();
    return instance;
}

// The key's text in one language without any fallback; empty when the table has none.
QString exactText(QAnyStringView key, AppLanguage language)
{
    // The table is keyed by QString, so the view, whatever its encoding, has to be converted
    // before the search.
    const auto it = table().constFind(key.toString());
    if (it == table().constEnd())
        return {};
    // value() gives an empty string if the entry lacks this language. The caller thus sees the
    // same empty result for an unknown key, a missing language and an empty text, and can test for
    // all three with isEmpty().
    return it->value(language);
}

} // namespace

// The shared table itself, not a copy. The first call builds it; later calls only return the
// reference.
const Table &table()
{
    return built().table;
}

// The keys in the order of the rows, from the same one-time build as table(), so the two cover the
// same keys.
const QStringList &keys()
{
    return built().keys;
}

// Tells whether a row exists for the key, whatever the language. Callers need it to tell a real
// text from the echo of an unknown key, because lookup() returns the key in place of an error.
bool hasKey(QAnyStringView key)
{
    return table().contains(key.toString());
}

// Finds a text in the given table and always has an answer: the wanted language, else English,
// else the key. The table is a parameter, so the fallback order can be applied to one with gaps.
// For example, with zh wanted and an entry holding only en, the English text comes back; with
// neither, the key does.
QString lookup(const Table &table, QAnyStringView key, AppLanguage language)
{
    // One search by key, whose entry then serves both language checks below.
    const auto it = table.constFind(key.toString());
    if (it == table.constEnd())
        return key.toString();
    // The test is whether an entry exists, not whether it has characters. A text stored as empty
    // is returned as empty here and does not lead on to English, unlike in listening(), where an
    // empty result is replaced.
    if (const auto text = it->constFind(language); text != it->constEnd())
        return *text;
    // Reached when the entry has no text in the wanted language. If English was the wanted
    // language, this search fails again and the key is returned.
    if (const auto english = it->constFind(AppLanguage::en); english != it->constEnd())
        return *english;
    // The key is known, but has neither the wanted language nor English. Showing the key keeps the
    // place in the interface from being blank and names the row to look at.
    return key.toString();
}

// For callers that already know the language: the settings are not read, so the result depends
// only on the arguments and the built-in table.
QString text(QAnyStringView key, AppLanguage language)
{
    return lookup(table(), key, language);
}

// Text in the language chosen in the settings. The early exit for an unknown key gives the same
// answer lookup() would give, since that also ends in the key. A known key is searched twice, once
// by hasKey() and once by lookup().
QString text(QAnyStringView key)
{
    // An unknown key is answered without touching the settings.
    if (!hasKey(key))
        return key.toString();
    // The language is asked for at each call and not kept here. A changed setting shows in the
    // next call, while strings handed out earlier stay in the old language and must be fetched
    // again.
    return lookup(table(), key, currentLanguage());
}

// The one place in this code that reads the settings. The functions without a language parameter
// come through here, and those with one do not.
AppLanguage currentLanguage()
{
    return SettingsStore::shared().appLanguage();
}

// Reads the language from the settings, then leaves the search and the fallback to the overload
// below.
QString listening()
{
    return listening(currentLanguage());
}

// Uses exactText() and not lookup(), so that a missing row does not put the bare key on screen:
// text() would then show "listening", while this gives "Listening...".
QString listening(AppLanguage language)
{
    // With the row as it stands, en gives "Listening..." and zh gives "聆听中...". An empty result
    // means there is nothing to show in that language.
    const QString found = exactText(u"listening", language);
    // The literal repeats the English column of the row. If that wording is changed, change it
    // here as well, or the fallback will differ from the table.
    return found.isEmpty() ? QStringLiteral("Listening...") : found;
}

// Same as the overload below, in the language the settings hold at the time of the call.
QString bulkDeleteConfirm(int count)
{
    return bulkDeleteConfirm(count, currentLanguage());
}

// Builds the finished question, with the number already in it, so the caller has no placeholder
// left to fill. For 3 in English the result is "Delete 3 selected contacts and their chat
// history?". The count is inserted as given, without a check for zero or negative values.
QString bulkDeleteConfirm(int count, AppLanguage language)
{
    // Not const, because it is edited below. The edit works on this string's own data, and the
    // text in the table keeps its placeholder for the next call.
    QString pattern = exactText(u"bulkDeleteConfirm", language);
    // Without a text in this language the English wording is used, whichever language was asked
    // for. It must contain %@ like the row, or the count would not appear.
    if (pattern.isEmpty())
        pattern = QStringLiteral("Delete %@ selected contacts and their chat history?");
    // replace() puts the count at each %@ in the pattern, while format() uses up one value per
    // placeholder. A translation that mentioned the number twice would work here, but would need
    // the value passed twice there.
    return pattern.replace(QStringLiteral("%@"), QString::number(count));
}

// Fills a pattern in one pass from left to right, each %@ or %d taking the next value. The two are
// interchangeable, since the values are already strings. "Resets in %d hr %d min" with "2" and "5"
// becomes "Resets in 2 hr 5 min". Too few values leave the remaining placeholders visible, and
// surplus values are ignored. Inserted values are not scanned again, so a contact name containing
// %@ appears as typed.
QString format(QAnyStringView patternText, const QStringList &values)
{
    const QString pattern = patternText.toString();
    QString out;
    // Only a starting size: the result grows beyond it when the values are longer than their
    // placeholders.
    out.reserve(pattern.size());
    // Index of the next unused value. It advances only when a placeholder is really filled, so %%
    // and unknown sequences use up nothing.
    qsizetype next = 0;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        // Ordinary characters go straight through. So does a % at the very end, as in "100%":
        // there is no character after it, and the size check here keeps the read of i + 1 below
        // within the pattern.
        if (c != QLatin1Char('%') || i + 1 >= pattern.size()) {
            out.append(c);
            continue;
        }
        const QChar spec = pattern.at(i + 1);
        // An escaped percent sign. It is tested before the placeholders, and both characters are
        // consumed, so the second % cannot begin a placeholder: "%%@" comes out as "%@" and takes
        // no value.
        if (spec == QLatin1Char('%')) {
            out.append(QLatin1Char('%'));
            // Skips the second character of the pair; the loop's own increment moves past the
            // first.
            ++i;
        } else if ((spec == QLatin1Char('@') || spec == QLatin1Char('d')) && next < values.size()) {
            // The value replaces both characters, and the text after them continues unchanged:
            // "Resend in %@s" with "30" gives "Resend in 30s".
            out.append(values.at(next++));
            ++i;
        } else {
            // An unknown letter after the %, or no value left. Only the % is written and i is not
            // moved further, so the next turn copies the following character as ordinary text.
            // "%s" thus stays "%s", and an unfilled "%d" stays "%d".
            out.append(c);
        }
    }
    return out;
}

// Lets callers pass whole numbers directly, for patterns such as the remaining hours and minutes.
// The numbers must be in the order of the placeholders, and the rules for missing or surplus
// values are those of the string version.
QString format(QAnyStringView pattern, std::initializer_list<qint64> numbers)
{
    QStringList values;
    values.reserve(qsizetype(numbers.size()));
    // QString::number() writes plain decimal digits without group separators, whatever the locale:
    // 1500 becomes "1500", not "1,500".
    for (qint64 n : numbers)
        values.append(QString::number(n));
    // The list of strings selects the other overload, which does the actual filling.
    return format(pattern, values);
}

} // namespace L
