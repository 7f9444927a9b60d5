# bash completion for aggcfg: its sub-commands and the keywords of each.
_aggcfg()
{
    local cur=${COMP_WORDS[COMP_CWORD]} sub=${COMP_WORDS[1]:-}
    COMPREPLY=()
    if [ "$COMP_CWORD" -eq 1 ]; then
        COMPREPLY=($(compgen -W "-setup -add -rem -mod -release -conf -hash -policy -stats -run -version" -- "$cur"))
        return 0
    fi
    case $cur in
    device=*) COMPREPLY=($(compgen -P device= -W "znd znh zna znb" -- "${cur#device=}")); return 0 ;;
    lacp=*) COMPREPLY=($(compgen -P lacp= -W "a p o" -- "${cur#lacp=}")); return 0 ;;
    ptimer=*) COMPREPLY=($(compgen -P ptimer= -W "0 1" -- "${cur#ptimer=}")); return 0 ;;
    type=*) COMPREPLY=($(compgen -P type= -W "1 2" -- "${cur#type=}")); return 0 ;;
    policy=*) COMPREPLY=($(compgen -P policy= -W "0 1 2 3 4 5" -- "${cur#policy=}")); return 0 ;;
    esac
    local words
    case $sub in
    -setup) words="device= members= policy= mac= lacp= ptimer=" ;;
    -add | -rem) words="device= members=" ;;
    -mod) words="policy= lacp= ptimer=" ;;
    -release) words="device=" ;;
    -conf) [ "$COMP_CWORD" -eq 2 ] && words="lacp" ;;
    -hash) words="device= mac= ip= tcp= udp=" ;;
    -stats) words="device= type= interval=" ;;
    -run)
        [ "$COMP_CWORD" -eq 2 ] && COMPREPLY=($(compgen -f -- "$cur"))
        return 0
        ;;
    esac
    # A sub-command with a key takes it first: nothing to offer for it.
    case $sub in
    -setup | -add | -rem | -mod | -release | -hash | -stats) [ "$COMP_CWORD" -eq 2 ] && return 0 ;;
    esac
    [ -n "$words" ] && COMPREPLY=($(compgen -W "$words" -- "$cur"))
    # A keyword that takes a value goes on without a blank.
    if [ ${#COMPREPLY[@]} -eq 1 ] && [[ ${COMPREPLY[0]} == *= ]]; then
        compopt -o nospace 2>/dev/null
    fi
    return 0
}
complete -F _aggcfg aggcfg
