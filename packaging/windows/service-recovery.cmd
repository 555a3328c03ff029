@echo off
rem Restart-on-failure recovery actions for the service qzHelperService:
rem restart after 5 s, again after 5 s, then after 60 s; the failure count
rem resets after a day (86400 s). The MSI sets the same through its
rem MsiServiceConfigFailureActions table; this script is for a service
rem registered by hand with sc.exe, and for Wine, whose msiexec ignores
rem that table. Run it from an elevated prompt once the service exists.
sc.exe failure qzHelperService reset= 86400 actions= restart/5000/restart/5000/restart/60000
exit /b %ERRORLEVEL%
