#pragma once

// What a backup leaves out on top of the fixed exclusions of volume discovery.
class DiskFilter {
public:
    // Leave out the volumes of external USB disks.
    void setExcludeExternal() { m_exclude_external = true; }
    bool isExcludeExternal() const { return m_exclude_external; }

private:
    bool m_exclude_external = false;
};
