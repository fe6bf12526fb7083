#pragma once
// Every game message type the server reads or writes, every character action
// code and every movement action code, named once. A file that needs one of these numbers includes
// this header instead of writing its own copy, so a number has one name
// wherever it is used.
#include <cstdint>

namespace qv {

// Message types: the first word of a game message's header, in numeric order.
inline constexpr std::uint32_t inventoryAdditionMessage = 0x052E2F0C;  // an item added (loot, trade, key, combination)
inline constexpr std::uint32_t weatherMessage = 0x0C5A5D6D;
inline constexpr std::uint32_t petMembershipMessage = 0x194E4F76;  // a pet belongs to its owner
inline constexpr std::uint32_t npcCombatMessage = 0x1D3C0F1C;
inline constexpr std::uint32_t windowCloseMessage = 0x2049527C;  // a container or loot window closes
inline constexpr std::uint32_t dialogueChoiceMessage = 0x2103247D;
inline constexpr std::uint32_t missionRemovalMessage = 0x212C487A;
inline constexpr std::uint32_t targetSelectionMessage = 0x2252445F;
inline constexpr std::uint32_t poseMovementMessage = 0x25327751;
inline constexpr std::uint32_t followMessage = 0x260F3671;  // a character's follow target or an NPC's route
inline constexpr std::uint32_t reloadResultMessage = 0x26515E61;
inline constexpr std::uint32_t dialogueEndMessage = 0x270A4C62;
inline constexpr std::uint32_t characterMessage = 0x271B3A6B;  // everything a client needs to show a character
inline constexpr std::uint32_t attackMessage = 0x28494070;
inline constexpr std::uint32_t teamResourceMessage = 0x28784248;  // a team mate's health and nano display
inline constexpr std::uint32_t missionAcceptanceMessage = 0x291F361B;
inline constexpr std::uint32_t fullCharacterMessage = 0x29304349;
inline constexpr std::uint32_t characterStatMessage = 0x2B333D6E;
inline constexpr std::uint32_t shortPoseMovementMessage = 0x2D2B2169;
inline constexpr std::uint32_t bankListMessage = 0x343C287F;
inline constexpr std::uint32_t equipmentActionMessage = 0x35505644;  // wear, remove, an item used up
inline constexpr std::uint32_t tradeMessage = 0x36284F6E;
inline constexpr std::uint32_t removalMessage = 0x36510078;  // an entity leaves a client's view (no body)
inline constexpr std::uint32_t doorMessage = 0x365A5071;
inline constexpr std::uint32_t healthSnapshotMessage = 0x3710256C;
inline constexpr std::uint32_t itemDropMessage = 0x3A243F41;
inline constexpr std::uint32_t itemDescriptionMessage = 0x3B11256F;  // an item, a world item or a mission key
inline constexpr std::uint32_t dialogueOpenMessage = 0x3B132D64;
inline constexpr std::uint32_t weaponDescriptionMessage = 0x3B1D2268;
inline constexpr std::uint32_t socialActionMessage = 0x3B290771;
inline constexpr std::uint32_t skillTrainingMessage = 0x3E205660;
inline constexpr std::uint32_t teleportMessage = 0x43197D22;
inline constexpr std::uint32_t vitalsMessage = 0x445F2A0B;
inline constexpr std::uint32_t weaponHitMessage = 0x46002F16;
inline constexpr std::uint32_t teamMemberMessage = 0x46312D2E;  // one member of the recipient's team
inline constexpr std::uint32_t missionJournalMessage = 0x465A4061;
inline constexpr std::uint32_t containerDescriptionMessage = 0x465A5D73;
inline constexpr std::uint32_t nanoDamageMessage = 0x4727213E;  // damage of a nano, a periodic effect or a jab
inline constexpr std::uint32_t itemMoveMessage = 0x47537A24;
inline constexpr std::uint32_t stopAttackMessage = 0x4A41203E;
inline constexpr std::uint32_t doorStatusMessage = 0x4C7D403B;
inline constexpr std::uint32_t characterInfoMessage = 0x4D38242E;
inline constexpr std::uint32_t containerContentsMessage = 0x4E536976;  // a container's or a corpse's items
inline constexpr std::uint32_t corpseMessage = 0x4F474E05;
inline constexpr std::uint32_t codeNoticeMessage = 0x50544D19;  // one code word: a trade result, the reclaim notice
inline constexpr std::uint32_t weaponSpecialMessage = 0x51492120;
inline constexpr std::uint32_t reclaimListMessage = 0x52213420;
inline constexpr std::uint32_t useMessage = 0x52526858;
inline constexpr std::uint32_t movementMessage = 0x54111123;  // the movement state
inline constexpr std::uint32_t dialogueChoicesMessage = 0x55704D31;
inline constexpr std::uint32_t characterReadyMessage = 0x570C2039;
inline constexpr std::uint32_t runStateMessage = 0x575F6628;
inline constexpr std::uint32_t shopStockMessage = 0x58362220;
inline constexpr std::uint32_t petRemovedMessage = 0x58742A0F;
inline constexpr std::uint32_t missionOfferMessage = 0x5C436609;
inline constexpr std::uint32_t weaponMissMessage = 0x5C654B28;
inline constexpr std::uint32_t dialogueTextMessage = 0x5D70532A;
inline constexpr std::uint32_t characterActionMessage = 0x5E477770;  // carries one of the action codes below
inline constexpr std::uint32_t missionEndMessage = 0x5F2E1B19;
inline constexpr std::uint32_t playfieldMessage = 0x5F4B1A39;
inline constexpr std::uint32_t feedbackMessage = 0x5F4B442A;
inline constexpr std::uint32_t gameTimeMessage = 0x5F52412E;
inline constexpr std::uint32_t petCommandMessage = 0x6B333303;
inline constexpr std::uint32_t titleMessage = 0x734E5A7B;
inline constexpr std::uint32_t weaponSpecialResultMessage = 0x754F1115;
inline constexpr std::uint32_t aggDefMessage = 0x76793F0D;
inline constexpr std::uint32_t levelChangeMessage = 0x7F405A16;
inline constexpr std::uint32_t shopMachineMessage = 0x7F544905;

// Character action codes: the first body word of a character action message
// (offset 16 of the message), in numeric order. Some codes mean one thing
// from the client and a related thing to it; the name says both where so.
inline constexpr std::uint32_t castStartedAction = 18;
inline constexpr std::uint32_t castNanoAction = 19;
inline constexpr std::uint32_t teamNoticeAction = 21;  // to the client: a team request refused or ended, with a reason
inline constexpr std::uint32_t teamKickAction = 22;
inline constexpr std::uint32_t teamLeaveAction = 24;
inline constexpr std::uint32_t teamPromoteAction = 25;
inline constexpr std::uint32_t teamInviteAction = 26;
inline constexpr std::uint32_t teamAnswerAction = 28;
inline constexpr std::uint32_t teamDepartureAction = 32;  // to the client: a member left the team
inline constexpr std::uint32_t teamLeaderAction = 35;     // names a team's leader
inline constexpr std::uint32_t splitStackAction = 52;
inline constexpr std::uint32_t joinStackAction = 53;
inline constexpr std::uint32_t nanoRemovalAction = 65;
inline constexpr std::uint32_t insuredAction = 79;
inline constexpr std::uint32_t combineAction = 81;
inline constexpr std::uint32_t refusalAction = 84;  // a key copy or a combination refused, with a reason
inline constexpr std::uint32_t sitAction = 86;
inline constexpr std::uint32_t standAction = 87;
inline constexpr std::uint32_t weaponUnequipAction = 97;
inline constexpr std::uint32_t characterInfoAction = 105;
inline constexpr std::uint32_t bankCloseAction = 106;
inline constexpr std::uint32_t castCompletedAction = 107;
inline constexpr std::uint32_t castAbortAction = 108;  // also cancels a logout
inline constexpr std::uint32_t reclaimOpenAction = 109;
inline constexpr std::uint32_t reclaimCloseAction = 110;
inline constexpr std::uint32_t emptySlotAction = 112;  // from the client: delete the item; to it: empty the slot
inline constexpr std::uint32_t logoutAction = 120;
inline constexpr std::uint32_t logoutCancelAction = 121;
inline constexpr std::uint32_t logoutReplyAction = 122;
inline constexpr std::uint32_t teamLootOrderAction = 127;
inline constexpr std::uint32_t healReceivedAction = 129;
inline constexpr std::uint32_t healReportAction = 130;
inline constexpr std::uint32_t lootCloseAction = 142;
inline constexpr std::uint32_t teamLootOrderQueryAction = 145;
inline constexpr std::uint32_t refuseSlotAction = 146;  // the client puts the slot's item back
inline constexpr std::uint32_t resurrectionAction = 152;
inline constexpr std::uint32_t killedAction = 153;
inline constexpr std::uint32_t sneakStartedAction = 162;
inline constexpr std::uint32_t sneakAction = 163;
inline constexpr std::uint32_t skillLockEndAction = 164;
inline constexpr std::uint32_t skillLockAction = 170;
inline constexpr std::uint32_t effectStartedAction = 177;

// Movement action codes: the action word of a movement state message (and of
// the run state message), what a character's motion does next.
inline constexpr std::uint32_t stopForwardAction = 2;
inline constexpr std::uint32_t stopBackwardAction = 4;
inline constexpr std::uint32_t fullStopAction = 19;
inline constexpr std::uint32_t turnAction = 20;
inline constexpr std::uint32_t walkAction = 22;
inline constexpr std::uint32_t runAction = 23;
inline constexpr std::uint32_t enterSneakAction = 26;
inline constexpr std::uint32_t sitDownAction = 28;
inline constexpr std::uint32_t quitSneakAction = 32;
inline constexpr std::uint32_t standUpAction = 33;
inline constexpr std::uint32_t positionCorrectionAction = 148;
inline constexpr std::uint32_t sneakEndedAction = 160;

}  // namespace qv
