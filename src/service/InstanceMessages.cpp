/*
 * Words the two ways a program can fail to claim its state directory, in Chinese sentences a clerk
 * or administrator can act on. The first function chooses by the holder's kind; the second probes
 * the directory itself to tell missing, writable and unwritable apart.
 */
#include "service/InstanceMessages.h"

#include "platform/InstanceLock.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

std::string InstanceHeldMessage(const TInstanceHolder& Holder, const std::string& Dir,
                                const std::string& Why) {
    // Left empty when the pid is unknown, so the sentences read on without empty brackets.
    const std::string Process = Holder.Pid.empty() ? "" : "（进程 " + Holder.Pid + "）";
    if (Holder.Kind == "service")
        return "门锁接口后台服务 velahostra-interface" + Process +
               "正在运行，PMS 已经由它服务，不需要再打开本程序。如需改用窗口程序，请系统管理员执行 "
               "systemctl stop velahostra-interface 停止该服务（前台用户无法停止它）。";
    if (Holder.Kind == "window")
        return "门锁接口窗口程序已经由用户 " + (Holder.User.empty() ? "（未知）" : Holder.User) +
               " 打开" + Process + "，同一状态目录 " + Dir +
               " 只能运行一个接口程序。请先关闭那个窗口程序。";
    return "另一个接口程序" + Process + "正在使用状态目录 " + Dir + "，请先停止它。（" + Why + "）";
}

std::string InstanceOpenMessage(const std::string& Dir, const std::string& Why) {
    struct stat Found {};
    if (::stat(Dir.c_str(), &Found) != 0)
        return "无法使用状态目录 " + Dir + "：它不存在或无法访问。请系统管理员检查安装。（" + Why +
               "）";
    // A writable directory rules out group membership as the cause, so only the lock's own words
    // are passed on.
    if (::access(Dir.c_str(), W_OK) == 0)
        return "无法打开状态目录 " + Dir + " 中的锁文件。（" + Why + "）";
    // Either lookup gives null for an id without an entry, hence the fallback names below.
    const group* Group = ::getgrgid(Found.st_gid);
    const passwd* User = ::getpwuid(::geteuid());
    const std::string GroupName = Group && Group->gr_name ? Group->gr_name : "velahostra";
    const std::string UserName = User && User->pw_name ? User->pw_name : "用户名";
    return "用户 " + UserName + " 不能写状态目录 " + Dir + "：只有 " + GroupName +
           " 组的成员可以使用本程序。请系统管理员执行 sudo adduser " + UserName + " " + GroupName +
           "，然后重新登录。（" + Why + "）";
}
