/*
 * Drives the card encoder through a vendor library that is opened with dlopen when an operation
 * first needs it. Each operation takes EncoderMutex, gets the function table from Library, calls
 * the vendor function, reduces its result to a signed 16-bit code and turns that into a
 * TCardResult and a log line. Log also keeps the newest line, from which Initialize and the load
 * failures take their error text. That text and the ready state sit under StatusMutex, which is
 * taken after EncoderMutex and held only briefly, so Status can answer while the encoder is busy.
 */
#include "devices/LevelDoorlockUnit.h"

#include "config/LogFileUnit.h"
#include "config/OptionUnit.h"
#include "platform/AnsiText.h"
#include "platform/Errors.h"
#include "platform/IniFile.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <dlfcn.h>
#include <map>

namespace {

// The low 16 bits of a library result, as a signed code.
int LockResultCode(std::int32_t Result) {
    // The upper half is dropped before the sign is applied: 0x00010059 gives 89, and 0x0000FFFF
    // gives -1.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(Result & 0xFFFF));
}

// Accepts whatever TryStrToInt reads as an integer, then checks the range before narrowing, so the
// cast below cannot change the value.
std::uint8_t RoomByte(const std::string& Text) {
    int Value = 0;
    if (!TryStrToInt(Text, Value))
        throw EConvertError("'" + Text + "' is not a valid integer value");
    // Cutting a value to its low byte would write a key for another room (259 opens room 3).
    if (Value < 0 || Value > 255)
        throw EConvertError("'" + Text + "' is not a building, floor or room number from 0 to 255");
    return static_cast<std::uint8_t>(Value);
}

// A failed library call as the caller's reason and the library's words.
TCardResult Failed(int Code) {
    // The one code reported as a missing card; every other failure counts as an encoder failure,
    // with its text from ErrorText.
    constexpr int NoCardDetected = 89;
    return TCardResult::Failed(Code == NoCardDetected ? TCardFailure::NoCard
                                                      : TCardFailure::Encoder,
                               TLevelDoorlock::ErrorText(Code));
}

// Buffers are larger than the library's contract so that a vendor library writing one byte too
// many (a terminator after 8 identifier characters) cannot corrupt the stack.
constexpr size_t CardIdLength = 8;
constexpr size_t CardInfoLength = 5000;
constexpr size_t Slack = 64;

// Codes absent from this table, negative ones included, get the general text in ErrorText.
const std::map<int, const char*> ErrorTexts{
    {10, "初始化系统错误!"},
    {11, "未初始化系统!"},
    {12, "制卡参数格式错误!"},
    {13, "系统不支持该卡种类!"},
    {14, "制卡参数超出允许范围!"},
    {15, "系统不支持该端口的发卡机!"},
    {16, "不能重叠卡片制卡!"},
    {17, "卡片数据校验错误!"},
    {18, "当前的卡片种类与要求读取种类不同!"},
    {19, "卡片数据格式错误!"},
    {23, "该卡已经初始化到系统中!"},
    {24, "该卡不是本系统的卡（主要是授权码不对应）!"},
    {25, "该卡的密码与本系统不对应（主要是时间密码不对应）!"},
    {26, "该卡是本系统的授权卡，不能制成其它卡!"},
    {27, "无法识别卡类型"},
    {28, "系统不在完成该动作的状态上!"},
    {30, "系统时间比顶替时间还早!"},
    {31, "该卡不是空白卡，请先回收该卡!"},
    {32, "卡号格式不正确!"},
    {35, "系统中的密码格式错误!"},
    {36, "授权码不对应!"},
    {37, "授权参数错误,或授权参数格式错误"},
    {38, "卡片类型错误!"},
    {39, "未选择宾客卡扩展区域!"},
    {42, "参数格式错误!"},
    {44, "通讯错误!"},
    {48, "定位内存块错误!"},
    {49, "升级包数据无效!"},
    {50, "同步数据错误!"},
    {51, "参数超出允许范围!"},
    {52, "参数格式错误!"},
    {54, "hex文件地址超出允许范围!"},
    {80, "对读卡器请求失败!"},
    {81, "读取卡号失败!"},
    {82, "选择卡失败!"},
    {83, "验证卡片数据密匙失败!"},
    {84, "写入卡片数据失败!"},
    {86, "读取卡片数据失败!"},
    {89, "没检测到卡片!"},
    {90, "没检测到读卡器!"},
    {91, "这是无效的卡片!"},
    {92, "卡的类型不符!"},
    {93, "卡读写错误!"},
    {94, "串口未打开!"},
    {95, "数据提取完毕!"},
    {98, "其他错误!!"},
    {99, "端口已被占用"},
    {100, "通讯错误!"},
    {126, "缺少系统文件!"},
    {127, "保存文件失败!"},
    {128, "读取文件失败!"},
    {148, "备份文件版本号不匹配!"},
    {149, "备份文件结构不完整或校验错误!"},
    {150, "软件种类号不匹配!"},
    {151, "名称已经存在!"},
    {153, "数据不存在或不是唯一存在!"},
    {155, "该数据存在关联数据!"},
    {156, "在指定路径中找不到(图片)文件!"},
    {166, "请使用Level格式化的卡片!"},
    {171, "初始动作执行错误!"},
    {173, "未知制卡错误!"},
    {174, "加密或解密算法出错!"},
};

} // namespace

TLevelDoorlock::TLevelDoorlock(TOption& AOptions, TLogFile& Log, std::string ALibraryPath,
                               std::function<void()> AShowOptionForm)
    : Options(AOptions), LogFile(Log), LibraryPath(std::move(ALibraryPath)),
      ShowOptionForm(std::move(AShowOptionForm)) {}

std::string TLevelDoorlock::ErrorText(int Code) {
    const auto It = ErrorTexts.find(Code);
    return It == ErrorTexts.end() ? "其他未定义错误!" : It->second;
}

// The lock covers only the copy, so a Status call does not wait for the log write. StatusMutex is
// not recursive: a caller that already holds it would deadlock here.
void TLevelDoorlock::Log(const std::string& Message) {
    {
        std::lock_guard Lock(StatusMutex);
        LastMessage = Message;
    }
    LogFile.Write(Message);
}

// Takes StatusMutex alone and returns a copy; Error is filled only while the driver is not
// initialised.
TEncoderStatus TLevelDoorlock::Status() const {
    std::lock_guard Lock(StatusMutex);
    TEncoderStatus Status;
    Status.State =
        Initialised ? TEncoderStatus::TState::Ready : TEncoderStatus::TState::NotInitialised;
    if (!Initialised)
        Status.Error = InitError;
    return Status;
}

// Callers hold EncoderMutex, which is what guards Loaded. A failure is not remembered, so the next
// operation tries to load the library again; after a success the same table is returned each time.
const TLevelDoorlock::TLibrary* TLevelDoorlock::Library(const char* Operation) {
    if (Loaded)
        return &*Loaded;
    // A library that was never released stays loaded: it is the one encoder of the process.
    void* Handle = ::dlopen(LibraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!Handle) {
        // Read once into a variable, because dlerror clears its message when it returns it; a
        // second call would yield null.
        const char* Reason = ::dlerror();
        Log(std::string(Operation) + "失败 无法加载门锁动态库 " + LibraryPath + ": " +
            (Reason ? Reason : "unknown reason"));
        return nullptr;
    }
    TLibrary L;
    // The cast takes its type from the member passed in, so each address gets the signature
    // declared for that member.
    const auto Resolve = [&](auto*& Function, const char* Name) {
        Function =
            reinterpret_cast<std::remove_reference_t<decltype(Function)>>(::dlsym(Handle, Name));
        return Function != nullptr;
    };
    // The list below resolves all eight names before the loop starts, and the loop keeps the first
    // one not found: with ReadCardID and BeepOk both absent, the log names LV3_ReadCardID.
    const char* Missing = nullptr;
    for (auto [Ok, Name] : std::array<std::pair<bool, const char*>, 8>{{
             {Resolve(L.InitializeSystem, "LV3_InitializeSystem"), "LV3_InitializeSystem"},
             {Resolve(L.SetAuthCode, "LV3_SetAuthCode"), "LV3_SetAuthCode"},
             {Resolve(L.IssueGuestCard, "LV3_IssueGuestCard"), "LV3_IssueGuestCard"},
             {Resolve(L.ReadCardID, "LV3_ReadCardID"), "LV3_ReadCardID"},
             {Resolve(L.ReadCardInfo, "LV3_ReadCardInfo"), "LV3_ReadCardInfo"},
             {Resolve(L.IssueBlankCard, "LV3_IssueBlankCard"), "LV3_IssueBlankCard"},
             {Resolve(L.BeepOk, "LV3_BeepOk"), "LV3_BeepOk"},
             {Resolve(L.FreeSystem, "LV3_FreeSystem"), "LV3_FreeSystem"},
         }})
        if (!Ok && !Missing)
            Missing = Name;
    if (Missing) {
        Log(std::string(Operation) + "失败 门锁动态库 " + LibraryPath + " 缺少函数 " + Missing +
            ", 请换用完整的库文件");
        ::dlclose(Handle);
        return nullptr;
    }
    // Set only once all eight functions are found, so code that sees Loaded filled may call any of
    // them without a null check.
    Loaded = L;
    return &*Loaded;
}

void TLevelDoorlock::ShowOptionDialog() {
    if (ShowOptionForm)
        ShowOptionForm();
}

// The lock type must be accepted before the authorisation code is sent. A failure at any step
// leaves the driver not initialised, even if an earlier call had succeeded.
bool TLevelDoorlock::Initialize() {
    std::lock_guard Lock(EncoderMutex);
    const auto Failed = [this] {
        // Each failing step logs before it gets here, so LastMessage is that step's own line. It
        // is read directly because LastWords would lock StatusMutex a second time.
        std::lock_guard Status(StatusMutex);
        Initialised = false;
        InitError = LastMessage;
        return false;
    };
    const TLibrary* L = Library("系统初始化");
    if (!L)
        return Failed();
    int Code = LockResultCode(L->InitializeSystem(Options.LockTypeCode()));
    if (Code != 0) {
        Log("门锁类型设置错误:  " + ErrorText(Code));
        return Failed();
    }
    // The library reads exactly 16 bytes. The length is counted after conversion to ANSI: a 6-byte
    // code is followed by 10 zero bytes, and a 20-byte one is cut to its first 16.
    std::uint8_t Auth[16] = {};
    const std::string AuthCode = AnsiText::Utf8ToAnsi(Options.AuthCode);
    std::memcpy(Auth, AuthCode.data(), std::min(AuthCode.size(), sizeof Auth));
    const auto Sector = static_cast<std::uint32_t>(Options.WorkSector) & 0xFFFF;
    Code = LockResultCode(L->SetAuthCode(Auth, Sector, 0, 0, 0, 0, 0, 0));
    if (Code != 0) {
        Log("设置注册码及各扇区 失败:  " + ErrorText(Code));
        return Failed();
    }
    Log("系统初始化成功");
    // Locked only after the success line is logged, since Log takes the same mutex.
    std::lock_guard Status(StatusMutex);
    Initialised = true;
    InitError.clear();
    return true;
}

void TLevelDoorlock::Beep() {
    std::lock_guard Lock(EncoderMutex);
    if (const TLibrary* L = Library("Beep"))
        L->BeepOk();
}

// Loaded stays filled, so a later Initialize goes straight to the library's own start-up without
// another dlopen.
bool TLevelDoorlock::Finalize() {
    std::lock_guard Lock(EncoderMutex);
    if (Loaded)
        Loaded->FreeSystem();
    std::lock_guard Status(StatusMutex);
    Initialised = false;
    InitError = "编码器已关闭";
    return true;
}

// Needs EncoderMutex held and Loaded filled, as it dereferences Loaded unchecked. The buffer
// starts zeroed, so if the library writes nothing the text is empty and CardNoFromId throws.
std::int64_t TLevelDoorlock::ReadCardNo() {
    char Buffer[CardIdLength + Slack] = {};
    Loaded->ReadCardID(Buffer);
    return CardNoFromId(Buffer);
}

// The whole text must be hexadecimal digits, without sign or 0x prefix: "0000001F" gives 31, while
// "12G4" stops at the G and throws. Eight digits fit in 32 bits, so the cast to a signed 64-bit
// number keeps the value.
std::int64_t TLevelDoorlock::CardNoFromId(const char* Buffer) {
    const std::string Text(Buffer, ::strnlen(Buffer, CardIdLength));
    std::uint64_t Value = 0;
    const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value, 16);
    if (Text.empty() || Error != std::errc() || End != Text.data() + Text.size())
        throw EConvertError("'" + AnsiText::AnsiToUtf8(Text) +
                            "' is not a valid hexadecimal card identifier");
    return static_cast<std::int64_t>(Value);
}

TCardResult TLevelDoorlock::IssueCard(const std::string& /*RegisterId*/,
                                      const std::string& RoomBuildingCode,
                                      const std::string& RoomFloorCode, const std::string& RoomNo,
                                      const std::string& /*GuestName*/, TDateTime StartTime,
                                      TDateTime /*StartTime2*/, TDateTime EndTime,
                                      TDateTime /*EndTime2*/, bool IsCopy) {
    std::lock_guard Lock(EncoderMutex);
    // Converted before the library is touched, so a bad room number throws with no card written.
    const std::uint8_t RoomAddress[4] = {1, RoomByte(RoomBuildingCode), RoomByte(RoomFloorCode),
                                         RoomByte(RoomNo)};
    const std::uint8_t Flags[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    const std::int16_t NumberList[9] = {1, 2, 3, 4, 5, 6, 7, 8, 0};
    const std::uint8_t Reserved[3] = {0, 0, 0};
    // Only the fifth byte depends on the request: 0 for a copy, 16 otherwise.
    const std::uint8_t CardOptions[8] = {1, 0,  4, 0, static_cast<std::uint8_t>(IsCopy ? 0 : 16),
                                         0, 16, 0};
    // Twelve digits with no place for seconds: 14:30 on 1 May 2024 becomes "202405011430". The
    // strings are named locals because the library gets bare pointers into them.
    const std::string Start = DateTime::Format("YYYYMMDDHHNN", StartTime);
    const std::string End = DateTime::Format("YYYYMMDDHHNN", EndTime);

    const TLibrary* L = Library("发卡");
    if (!L)
        return TCardResult::Failed(TCardFailure::Encoder, LastWords());
    const int Code = LockResultCode(L->IssueGuestCard(RoomAddress, Flags, NumberList, Reserved,
                                                      Start.data(), End.data(), CardOptions, 0));
    if (Code != 0) {
        Log("发卡失败 " + ErrorText(Code));
        return Failed(Code);
    }
    Beep();
    // The card is written and opens the door whether or not its number reads: say so, never
    // lose it.
    std::int64_t CardNo = 0;
    // Only the conversion error is caught here; the write has already succeeded, so the result
    // stays a success with UnknownCardNo in place of the number.
    try {
        CardNo = ReadCardNo();
    } catch (const EConvertError& Unreadable) {
        Log(std::string("发卡成功,卡号无法读取: ") + Unreadable.what());
        return TCardResult::Success(UnknownCardNo);
    }
    Log("发卡成功,卡号为:" + std::to_string(CardNo));
    return TCardResult::Success(CardNo);
}

TCardResult TLevelDoorlock::ReadCard() {
    std::lock_guard Lock(EncoderMutex);
    const TLibrary* L = Library("读卡");
    if (!L)
        return TCardResult::Failed(TCardFailure::Encoder, LastWords());
    std::uint8_t Field = 0;
    char Info[CardInfoLength + Slack] = {};
    const int Code = LockResultCode(L->ReadCardInfo(1, &Field, Info));
    if (Code != 0) {
        Log("读卡失败 " + ErrorText(Code));
        return Failed(Code);
    }
    // The search for the terminator stops at the contract length, so bytes in the slack never
    // reach the log.
    const std::string InfoText =
        AnsiText::AnsiToUtf8(std::string_view(Info, ::strnlen(Info, CardInfoLength)));
    // Read before either success line is logged, so an identifier that does not parse leaves as
    // EConvertError with no success line and no beep.
    const std::int64_t CardNo = ReadCardNo();
    Log("读卡成功,字符串内容为:" + InfoText);
    Log("读卡成功,卡号为:" + std::to_string(CardNo));
    Beep();
    return TCardResult::Success(CardNo);
}

// Reads the identifier alone, without the card's contents, and neither beeps nor logs a success.
// An unreadable identifier comes back as a failed result instead of an exception.
TCardResult TLevelDoorlock::ReadCardId() {
    std::lock_guard Lock(EncoderMutex);
    if (!Library("读卡号"))
        return TCardResult::Failed(TCardFailure::Encoder, LastWords());
    try {
        return TCardResult::Success(ReadCardNo());
    } catch (const EConvertError& Unreadable) {
        // No card, or one whose identifier does not read: the library gives no code for it.
        Log(std::string("读卡号失败: ") + Unreadable.what());
        return TCardResult::Failed(TCardFailure::Encoder, Unreadable.what());
    }
}

// Success carries no card number, as the identifier is not read here.
TCardResult TLevelDoorlock::EraseCard() {
    std::lock_guard Lock(EncoderMutex);
    const TLibrary* L = Library("销卡");
    if (!L)
        return TCardResult::Failed(TCardFailure::Encoder, LastWords());
    const int Code = LockResultCode(L->IssueBlankCard());
    if (Code != 0) {
        Log("销卡失败" + ErrorText(Code));
        return Failed(Code);
    }
    Log("销卡成功");
    Beep();
    return TCardResult::Success();
}

// Called right after Library has failed, with EncoderMutex still held; all logging happens under
// that mutex, so the newest line is the one about this very failure.
std::string TLevelDoorlock::LastWords() const {
    std::lock_guard Lock(StatusMutex);
    return LastMessage;
}
