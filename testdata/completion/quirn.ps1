# powershell completion for quirn
# Every TAB asks the program itself; its answer is used as plain data.

Register-ArgumentCompleter -Native -CommandName 'quirn' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $Limit = $CursorPosition - $WordToComplete.Length
    $Before = @($CommandAst.CommandElements | Where-Object { $_.Extent.EndOffset -lt $Limit -or ($WordToComplete -eq '' -and $_.Extent.EndOffset -lt $CursorPosition) })
    if ($Before.Count -eq 0) { return }
    $Program = $Before[0].ToString()
    $Typed = @()
    if ($Before.Count -gt 1) { $Typed = @($Before[1..($Before.Count - 1)] | ForEach-Object { $_.ToString() }) }

    $Partial = $WordToComplete
    if ($Partial -eq '' -and $PSVersionTable.PSVersion -lt [version]'7.3') {
        # Older versions drop an empty native argument.
        $Partial = '""'
    }
    $Out = @(& $Program __complete @Typed $Partial 2>$null)
    if ($Out.Count -eq 0) { return }
    $Directive = $Out[-1].TrimStart(':')
    $Lines = @()
    if ($Out.Count -gt 1) { $Lines = $Out[0..($Out.Count - 2)] }

    $Results = @(foreach ($Line in $Lines) {
        if ($Line -eq '') { continue }
        $Parts = $Line -split "`t", 2
        $Name = $Parts[0]
        $Desc = if ($Parts.Count -gt 1 -and $Parts[1] -ne '') { $Parts[1] } else { $Name }
        $Text = $Name
        if ($Name -match '[\s''"`$(){}\[\];,@&|<>#]') {
            $Text = "'" + ($Name -replace "'", "''") + "'"
        }
        [System.Management.Automation.CompletionResult]::new($Text, $Name, 'ParameterValue', $Desc)
    })
    if ($Results.Count -gt 0) { return $Results }
    if ($Directive -ne '0') {
        # No file names either.
        return ''
    }
}
