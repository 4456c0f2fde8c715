#pragma once

// Users, groups, directory services and application privileges.

#include <tavoplatform/error.h>
#include <tavoplatform/hash.h>

extern "C" {

// 1 when user is a member of the group "administrators" (flags unused), else 0.
TAVOPLATFORM_API int TLIBGroupIsAdminGroupMem(const char *user, int flags);
// Empties *pList and fills it with the member user names of group; the count, or -1 on failure.
TAVOPLATFORM_API int TAVOGroupListMember(const char *group, PTLIBSZLIST *pList);
// Empties *pGroups and fills it with the domain's administrator groups (pOther is left as it is);
// the count, or -1 when not joined or on failure.
TAVOPLATFORM_API int TAVOGroupDomainAdminListGet(PTLIBSZLIST *pGroups, PTLIBSZLIST *pOther);
// 1 when the system is bound to a directory server (flags unused), else 0.
TAVOPLATFORM_API int TAVOLDAPIsBinded(int flags);
// Reads the directory's login suffix into buf (size bytes); its length, or -1 when not bound.
TAVOPLATFORM_API int TAVOLDAPLoginSuffixGet(char *buf, int size);
// 1 when the system is joined to a Windows domain, else 0.
TAVOPLATFORM_API int TAVOWinsIsJoined(void);
// Grants application app to user; 0, or -1.
TAVOPLATFORM_API int TLIBAppPrivUserAddOne(const char *user, const char *app);
// Grants application app to group; 0, or -1.
TAVOPLATFORM_API int TLIBAppPrivGroupAddOne(const char *group, const char *app);
}
