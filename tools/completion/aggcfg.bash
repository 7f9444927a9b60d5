# bash completion for aggcfg: its sub-commands, the keywords of each and
# their values.
#
# The words are those of the line up to the cursor split at blanks only:
# bash's own COMP_WORDS are also split at the characters of COMP_WORDBREAKS
# ("=" among them), which would part "lacp=" from the value being typed.
_aggcfg()
{
    local line=${COMP_LINE:0:COMP_POINT} words
    read -ra words <<<"$line"
    [[ -z $line || $line == *[[:space:]] ]] && words+=('')
    local cword=$((${#words[@]} - 1))
    local cur=${words[cword]} sub=${words[1]:-}
    COMPREPLY=()
    if [ "$cword" -eq 1 ]; then
        COMPREPLY=($(compgen -W "-setup -add -rem -mod -release -conf -hash -policy -stats -run -version" -- "$cur"))
        return 0
    fi
    if [[ $cur == *=* ]]; then
        local key=${cur%%=*} values=''
        case $key in
        device) values="znd znh zna znb" ;;
        lacp) values="a p o" ;;
        ptimer) values="0 1" ;;
        type) values="1 2" ;;
        policy) values="0 1 2 3 4 5" ;;
        esac
        # Bash replaces what follows the last "=" when "=" breaks words, else the whole word.
        local pre=$key=
        [[ $COMP_WORDBREAKS == *=* ]] && pre=''
        [ -n "$values" ] && COMPREPLY=($(compgen -P "$pre" -W "$values" -- "${cur#*=}"))
        return 0
    fi
    local keys
    case $sub in
    -setup) keys="device= members= policy= mac= lacp= ptimer=" ;;
    -add | -rem) keys="device= members=" ;;
    -mod) keys="policy= lacp= ptimer=" ;;
    -release) keys="device=" ;;
    -conf) [ "$cword" -eq 2 ] && keys="lacp" ;;
    -hash) keys="device= mac= ip= port= tcp= udp=" ;;
    -stats) keys="device= type= interval=" ;;
    -run)
        [ "$cword" -eq 2 ] && COMPREPLY=($(compgen -f -- "$cur"))
        return 0
        ;;
    esac
    # A sub-command with a key takes it first: nothing to offer for it.
    case $sub in
    -setup | -add | -rem | -mod | -release | -hash | -stats) [ "$cword" -eq 2 ] && return 0 ;;
    esac
    [ -n "$keys" ] && COMPREPLY=($(compgen -W "$keys" -- "$cur"))
    # A keyword that takes a value goes on without a blank.
    if [ ${#COMPREPLY[@]} -eq 1 ] && [[ ${COMPREPLY[0]} == *= ]]; then
        compopt -o nospace 2>/dev/null
    fi
    return 0
}
complete -F _aggcfg aggcfg
