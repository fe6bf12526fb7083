CREATE TABLE IF NOT EXISTS world (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    last_item_id INTEGER NOT NULL DEFAULT 0,
    last_character_id INTEGER NOT NULL DEFAULT 0,
    last_npc_id INTEGER NOT NULL DEFAULT 1000000,
    team_revision INTEGER NOT NULL DEFAULT 0,
    last_playfield_id INTEGER NOT NULL DEFAULT 65535 CHECK (last_playfield_id BETWEEN 65535 AND 4294967295),
    game_seconds REAL NOT NULL DEFAULT 48600,
    clock_started TEXT NOT NULL,
    npcs_initialized INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS characters (
    id INTEGER PRIMARY KEY CHECK (id BETWEEN 1 AND 4294967295),
    name TEXT NOT NULL DEFAULT '',
    title TEXT NOT NULL DEFAULT '',
    appearance_race INTEGER NOT NULL DEFAULT 0 CHECK (appearance_race BETWEEN 0 AND 3),
    appearance_fatness INTEGER NOT NULL DEFAULT 0 CHECK (appearance_fatness BETWEEN 0 AND 3),
    appearance_breed INTEGER NOT NULL DEFAULT 0 CHECK (appearance_breed BETWEEN 0 AND 7),
    appearance_sex INTEGER NOT NULL DEFAULT 0 CHECK (appearance_sex BETWEEN 0 AND 3),
    appearance_side INTEGER NOT NULL DEFAULT 0 CHECK (appearance_side BETWEEN 0 AND 3),
    appearance_head INTEGER NOT NULL DEFAULT 0 CHECK (appearance_head BETWEEN 0 AND 31),
    head_mesh INTEGER NOT NULL DEFAULT 0 CHECK (head_mesh BETWEEN 0 AND 4294967295),
    height INTEGER NOT NULL DEFAULT 0 CHECK (height BETWEEN 0 AND 65535),
    monster_data INTEGER NOT NULL DEFAULT 0,
    level INTEGER NOT NULL DEFAULT 1,
    experience INTEGER NOT NULL DEFAULT 0 CHECK (experience BETWEEN 0 AND 4294967295),
    insured_experience INTEGER NOT NULL DEFAULT 0 CHECK (insured_experience BETWEEN 0 AND 4294967295),
    profession INTEGER NOT NULL DEFAULT 1,
    improvement_points INTEGER NOT NULL DEFAULT 1500,
    abilities_strength INTEGER NOT NULL DEFAULT 6,
    abilities_agility INTEGER NOT NULL DEFAULT 6,
    abilities_stamina INTEGER NOT NULL DEFAULT 6,
    abilities_intelligence INTEGER NOT NULL DEFAULT 6,
    abilities_sense INTEGER NOT NULL DEFAULT 6,
    abilities_psychic INTEGER NOT NULL DEFAULT 6,
    body_martial_arts INTEGER NOT NULL DEFAULT 5,
    body_brawling INTEGER NOT NULL DEFAULT 5,
    body_riposte INTEGER NOT NULL DEFAULT 5,
    body_dimach INTEGER NOT NULL DEFAULT 5,
    body_adventuring INTEGER NOT NULL DEFAULT 5,
    body_swimming INTEGER NOT NULL DEFAULT 5,
    body_body_development INTEGER NOT NULL DEFAULT 5,
    body_nano_pool INTEGER NOT NULL DEFAULT 5,
    melee_one_hand_blunt INTEGER NOT NULL DEFAULT 5,
    melee_one_hand_edged INTEGER NOT NULL DEFAULT 5,
    melee_piercing INTEGER NOT NULL DEFAULT 5,
    melee_two_hand_blunt INTEGER NOT NULL DEFAULT 5,
    melee_two_hand_edged INTEGER NOT NULL DEFAULT 5,
    melee_melee_energy INTEGER NOT NULL DEFAULT 5,
    melee_parry INTEGER NOT NULL DEFAULT 5,
    melee_sneak_attack INTEGER NOT NULL DEFAULT 5,
    melee_multi_melee INTEGER NOT NULL DEFAULT 5,
    melee_fast_attack INTEGER NOT NULL DEFAULT 5,
    misc_weapons_sharp_objects INTEGER NOT NULL DEFAULT 5,
    misc_weapons_grenade INTEGER NOT NULL DEFAULT 5,
    misc_weapons_heavy_weapons INTEGER NOT NULL DEFAULT 5,
    ranged_bow INTEGER NOT NULL DEFAULT 5,
    ranged_pistol INTEGER NOT NULL DEFAULT 5,
    ranged_assault_rifle INTEGER NOT NULL DEFAULT 5,
    ranged_submachine_gun INTEGER NOT NULL DEFAULT 5,
    ranged_shotgun INTEGER NOT NULL DEFAULT 5,
    ranged_rifle INTEGER NOT NULL DEFAULT 5,
    ranged_ranged_energy INTEGER NOT NULL DEFAULT 5,
    ranged_fling_shot INTEGER NOT NULL DEFAULT 5,
    ranged_aimed_shot INTEGER NOT NULL DEFAULT 5,
    ranged_burst INTEGER NOT NULL DEFAULT 5,
    ranged_full_auto INTEGER NOT NULL DEFAULT 5,
    ranged_bow_special_attack INTEGER NOT NULL DEFAULT 5,
    ranged_multi_ranged INTEGER NOT NULL DEFAULT 5,
    speed_melee_initiative INTEGER NOT NULL DEFAULT 5,
    speed_ranged_initiative INTEGER NOT NULL DEFAULT 5,
    speed_physical_initiative INTEGER NOT NULL DEFAULT 5,
    speed_nano_initiative INTEGER NOT NULL DEFAULT 5,
    speed_dodge_ranged INTEGER NOT NULL DEFAULT 5,
    speed_evade_close INTEGER NOT NULL DEFAULT 5,
    speed_duck_explosions INTEGER NOT NULL DEFAULT 5,
    speed_nano_resist INTEGER NOT NULL DEFAULT 5,
    speed_run_speed INTEGER NOT NULL DEFAULT 5,
    trade_repair_mechanical_engineering INTEGER NOT NULL DEFAULT 5,
    trade_repair_electrical_engineering INTEGER NOT NULL DEFAULT 5,
    trade_repair_quantum_field_technology INTEGER NOT NULL DEFAULT 5,
    trade_repair_weapon_smithing INTEGER NOT NULL DEFAULT 5,
    trade_repair_pharmaceutical_technology INTEGER NOT NULL DEFAULT 5,
    trade_repair_nano_programming INTEGER NOT NULL DEFAULT 5,
    trade_repair_computer_literacy INTEGER NOT NULL DEFAULT 5,
    trade_repair_psychology INTEGER NOT NULL DEFAULT 5,
    trade_repair_chemistry INTEGER NOT NULL DEFAULT 5,
    trade_repair_tutoring INTEGER NOT NULL DEFAULT 5,
    nano_aiding_matter_metamorphosis INTEGER NOT NULL DEFAULT 5,
    nano_aiding_biological_metamorphosis INTEGER NOT NULL DEFAULT 5,
    nano_aiding_psychological_modification INTEGER NOT NULL DEFAULT 5,
    nano_aiding_matter_creation INTEGER NOT NULL DEFAULT 5,
    nano_aiding_time_and_space INTEGER NOT NULL DEFAULT 5,
    nano_aiding_sensory_improvement INTEGER NOT NULL DEFAULT 5,
    nano_aiding_first_aid INTEGER NOT NULL DEFAULT 5,
    nano_aiding_treatment INTEGER NOT NULL DEFAULT 5,
    spying_concealment INTEGER NOT NULL DEFAULT 5,
    spying_breaking_and_entering INTEGER NOT NULL DEFAULT 5,
    spying_trap_disarm INTEGER NOT NULL DEFAULT 5,
    spying_perception INTEGER NOT NULL DEFAULT 5,
    navigation_vehicle_air INTEGER NOT NULL DEFAULT 5,
    navigation_vehicle_ground INTEGER NOT NULL DEFAULT 5,
    navigation_vehicle_water INTEGER NOT NULL DEFAULT 5,
    navigation_map_navigation INTEGER NOT NULL DEFAULT 5,
    running INTEGER NOT NULL DEFAULT 0,
    browser_token_hash TEXT NOT NULL DEFAULT '',
    password_salt BLOB NOT NULL DEFAULT X'',
    password_hash BLOB NOT NULL DEFAULT X'',
    resurrection_terminal INTEGER NOT NULL DEFAULT 0,
    implant_changes_until DATETIME NOT NULL DEFAULT '0001-01-01 00:00:00+00:00',
    playfield INTEGER NOT NULL DEFAULT 705,
    position_x REAL NOT NULL DEFAULT 960,
    position_y REAL NOT NULL DEFAULT 16.5,
    position_z REAL NOT NULL DEFAULT 510,
    rotation_x REAL NOT NULL DEFAULT 0,
    rotation_y REAL NOT NULL DEFAULT 0,
    rotation_z REAL NOT NULL DEFAULT 0,
    rotation_w REAL NOT NULL DEFAULT 1,
    return_playfield INTEGER NOT NULL DEFAULT 0,
    return_door INTEGER NOT NULL DEFAULT 0,
    health INTEGER NOT NULL DEFAULT 37,
    nano INTEGER NOT NULL DEFAULT 35,
    nano_reserved INTEGER NOT NULL DEFAULT 0,
    sitting INTEGER NOT NULL DEFAULT 0,
    agg_def INTEGER NOT NULL DEFAULT 0,
    recharge_until DATETIME NOT NULL DEFAULT '0001-01-01 00:00:00+00:00',
    nano_recharge_until DATETIME NOT NULL DEFAULT '0001-01-01 00:00:00+00:00',
    regeneration_at DATETIME NOT NULL DEFAULT '0001-01-01 00:00:00+00:00',
    regeneration_seconds INTEGER NOT NULL DEFAULT 0,
    resurrection_shock INTEGER NOT NULL DEFAULT 0
);

CREATE UNIQUE INDEX IF NOT EXISTS player_names ON characters (name COLLATE NOCASE) WHERE id < 1000000;
CREATE INDEX IF NOT EXISTS player_browser_credential ON characters (browser_token_hash) WHERE id < 1000000;

CREATE TABLE IF NOT EXISTS players (
    id INTEGER PRIMARY KEY REFERENCES characters (id) ON DELETE CASCADE CHECK (id BETWEEN 1 AND 999999),
    last_ip TEXT NOT NULL DEFAULT '',
    connected_seconds INTEGER NOT NULL DEFAULT 0,
    last_connected_at DATETIME NOT NULL DEFAULT '0001-01-01 00:00:00+00:00',
    credits INTEGER NOT NULL DEFAULT 0,
    map_options INTEGER NOT NULL DEFAULT 0,
    map_area_1 INTEGER NOT NULL DEFAULT 0,
    map_area_2 INTEGER NOT NULL DEFAULT 0,
    clan_tokens INTEGER NOT NULL DEFAULT 0 CHECK (clan_tokens BETWEEN 0 AND 2147483647),
    syndicate_tokens INTEGER NOT NULL DEFAULT 0 CHECK (syndicate_tokens BETWEEN 0 AND 2147483647)
);

CREATE TABLE IF NOT EXISTS buddies (
    player_id INTEGER NOT NULL REFERENCES players (id) ON DELETE CASCADE,
    buddy_id INTEGER NOT NULL REFERENCES players (id) ON DELETE CASCADE,
    metadata BLOB NOT NULL,
    PRIMARY KEY (player_id, buddy_id),
    CHECK (player_id != buddy_id)
);

CREATE TABLE IF NOT EXISTS skill_locks (
    player_id INTEGER NOT NULL REFERENCES players (id) ON DELETE CASCADE,
    skill INTEGER NOT NULL,
    locked_until DATETIME NOT NULL,
    PRIMARY KEY (player_id, skill)
);

CREATE TABLE IF NOT EXISTS learned_nanos (
    player_id INTEGER NOT NULL REFERENCES players (id) ON DELETE CASCADE,
    nano_id INTEGER NOT NULL,
    PRIMARY KEY (player_id, nano_id)
);

CREATE TABLE IF NOT EXISTS active_nanos (
    character_id INTEGER NOT NULL REFERENCES characters (id) ON DELETE CASCADE,
    program_id INTEGER NOT NULL,
    caster_id INTEGER NOT NULL,
    remaining_ns INTEGER NOT NULL CHECK (remaining_ns >= 0),
    ticks_left INTEGER NOT NULL CHECK (ticks_left >= 0),
    next_tick_ns INTEGER NOT NULL,
    PRIMARY KEY (character_id, program_id)
);

CREATE TABLE IF NOT EXISTS npc_populations (
    playfield INTEGER PRIMARY KEY
);

CREATE INDEX IF NOT EXISTS character_playfields ON characters (playfield);

CREATE TABLE IF NOT EXISTS npcs (
    id INTEGER PRIMARY KEY REFERENCES characters (id) ON DELETE CASCADE CHECK (id >= 1000000),
    definition TEXT NOT NULL,
    present INTEGER NOT NULL,
    respawn_at DATETIME NOT NULL,
    leading_contributor INTEGER NOT NULL,
    leading_team INTEGER NOT NULL,
    idle_roaming INTEGER NOT NULL,
    home_x REAL NOT NULL,
    home_y REAL NOT NULL,
    home_z REAL NOT NULL,
    destination_x REAL NOT NULL,
    destination_y REAL NOT NULL,
    destination_z REAL NOT NULL,
    next_move DATETIME NOT NULL,
    moving INTEGER NOT NULL,
    returning_home INTEGER NOT NULL,
    has_corpse INTEGER NOT NULL,
    looter INTEGER NOT NULL,
    loot_team INTEGER NOT NULL,
    credits INTEGER NOT NULL,
    expires_at DATETIME NOT NULL,
    loot_order INTEGER NOT NULL DEFAULT 0 CHECK (loot_order BETWEEN 0 AND 2)
);

CREATE TABLE IF NOT EXISTS npc_damage_contributors (
    npc_id INTEGER NOT NULL REFERENCES npcs (id) ON DELETE CASCADE,
    player_id INTEGER NOT NULL,
    team_id INTEGER NOT NULL,
    damage INTEGER NOT NULL,
    PRIMARY KEY (npc_id, player_id, team_id),
    CHECK ((player_id > 0 AND team_id = 0) OR (player_id = 0 AND team_id > 0))
);

CREATE TABLE IF NOT EXISTS pets (
    npc_id INTEGER PRIMARY KEY REFERENCES npcs (id) ON DELETE CASCADE,
    owner_id INTEGER NOT NULL REFERENCES players (id) ON DELETE CASCADE,
    program_id INTEGER NOT NULL,
    expires_at DATETIME NOT NULL
);

CREATE TABLE IF NOT EXISTS items (
    id INTEGER PRIMARY KEY CHECK (id BETWEEN 1 AND 4294967295),
    type INTEGER NOT NULL,
    template INTEGER NOT NULL,
    quality INTEGER NOT NULL,
    count INTEGER NOT NULL CHECK (count BETWEEN 1 AND 65535),
    ammo INTEGER NOT NULL DEFAULT 0 CHECK (ammo BETWEEN 0 AND 4294967295)
);

CREATE TABLE IF NOT EXISTS item_locations (
    item_id INTEGER PRIMARY KEY REFERENCES items (id),
    player_id INTEGER REFERENCES players (id),
    bank_player_id INTEGER REFERENCES players (id),
    backpack_id INTEGER REFERENCES items (id),
    corpse_id INTEGER REFERENCES npcs (id),
    mission_id INTEGER REFERENCES missions (id),
    resource_id INTEGER CHECK (resource_id > 0),
    position_x REAL NOT NULL DEFAULT 0,
    position_y REAL NOT NULL DEFAULT 0,
    position_z REAL NOT NULL DEFAULT 0,
    slot INTEGER NOT NULL,
    reclaim_at TEXT,
    CHECK ((player_id IS NOT NULL) + (bank_player_id IS NOT NULL) + (backpack_id IS NOT NULL) +
           (corpse_id IS NOT NULL) + (mission_id IS NOT NULL) + (resource_id IS NOT NULL) = 1),
    CHECK ((player_id IS NULL OR slot BETWEEN 1 AND 93) AND
           (bank_player_id IS NULL OR slot BETWEEN 0 AND 101) AND
           (backpack_id IS NULL OR slot BETWEEN 0 AND 20) AND
           (corpse_id IS NULL OR slot >= 0) AND
           (mission_id IS NULL OR slot = 0) AND
           (resource_id IS NULL OR slot = 0)),
    CHECK (reclaim_at IS NULL OR (player_id IS NOT NULL AND slot BETWEEN 64 AND 93))
);

CREATE UNIQUE INDEX IF NOT EXISTS player_slots ON item_locations (player_id, slot) WHERE reclaim_at IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS bank_slots ON item_locations (bank_player_id, slot);
CREATE UNIQUE INDEX IF NOT EXISTS backpack_slots ON item_locations (backpack_id, slot);
CREATE UNIQUE INDEX IF NOT EXISTS corpse_slots ON item_locations (corpse_id, slot);
CREATE UNIQUE INDEX IF NOT EXISTS resource_locations ON item_locations (resource_id);

CREATE TABLE IF NOT EXISTS resource_depletions (
    resource_id INTEGER PRIMARY KEY CHECK (resource_id BETWEEN 1 AND 4294967295)
);

CREATE TABLE IF NOT EXISTS missions (
    id INTEGER PRIMARY KEY CHECK (id BETWEEN 1 AND 4294967295),
    owner_id INTEGER NOT NULL REFERENCES players (id) ON DELETE CASCADE,
    booth_id INTEGER NOT NULL,
    seed INTEGER NOT NULL,
    difficulty INTEGER NOT NULL,
    dimension_0 INTEGER NOT NULL,
    dimension_1 INTEGER NOT NULL,
    dimension_2 INTEGER NOT NULL,
    dimension_3 INTEGER NOT NULL,
    dimension_4 INTEGER NOT NULL,
    dimension_5 INTEGER NOT NULL,
    originator INTEGER NOT NULL,
    description TEXT NOT NULL,
    playfield INTEGER NOT NULL,
    entrance INTEGER NOT NULL,
    position_x REAL NOT NULL,
    position_y REAL NOT NULL,
    position_z REAL NOT NULL,
    objective_item INTEGER NOT NULL,
    credits INTEGER NOT NULL,
    reward_item INTEGER NOT NULL,
    reward_quality INTEGER NOT NULL,
    expires_at DATETIME NOT NULL,
    world_id INTEGER NOT NULL UNIQUE CHECK (world_id BETWEEN 65536 AND 4294967295),
    layout BLOB NOT NULL,
    objective_id INTEGER NOT NULL DEFAULT 0 CHECK (objective_id BETWEEN 0 AND 4294967295),
    completed INTEGER NOT NULL DEFAULT 0 CHECK (completed IN (0, 1))
);

CREATE TABLE IF NOT EXISTS mission_keys (
    item_id INTEGER PRIMARY KEY REFERENCES items (id) ON DELETE CASCADE,
    mission_id INTEGER NOT NULL REFERENCES missions (id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS mission_doors (
    id INTEGER PRIMARY KEY AUTOINCREMENT CHECK (id BETWEEN 1 AND 4294967295),
    mission_id INTEGER NOT NULL REFERENCES missions (id) ON DELETE CASCADE,
    passage INTEGER NOT NULL CHECK (passage >= 0),
    template INTEGER NOT NULL,
    UNIQUE (mission_id, passage)
);

-- Encounter identities survive corpse removal until their mission is retired.
CREATE TABLE IF NOT EXISTS mission_encounters (
    npc_id INTEGER PRIMARY KEY CHECK (npc_id BETWEEN 1000000 AND 4294967295),
    mission_id INTEGER NOT NULL REFERENCES missions (id) ON DELETE CASCADE,
    level INTEGER NOT NULL CHECK (level BETWEEN 1 AND 65535),
    killed INTEGER NOT NULL DEFAULT 0 CHECK (killed IN (0, 1))
);

CREATE INDEX IF NOT EXISTS mission_encounters_mission ON mission_encounters (mission_id);

CREATE TABLE IF NOT EXISTS chat_history (
    id INTEGER PRIMARY KEY,
    owner INTEGER NOT NULL,
    time TEXT NOT NULL,
    channel TEXT NOT NULL,
    sender_id INTEGER NOT NULL,
    sender TEXT NOT NULL,
    recipient_id INTEGER NOT NULL,
    recipient TEXT NOT NULL,
    playfield INTEGER NOT NULL,
    message TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS chat_owner ON chat_history (owner, id);

CREATE TABLE IF NOT EXISTS teams (
    id INTEGER PRIMARY KEY AUTOINCREMENT CHECK (id BETWEEN 1 AND 4294967295),
    revision INTEGER NOT NULL,
    leader_id INTEGER NOT NULL REFERENCES players (id),
    loot_order INTEGER NOT NULL DEFAULT 0 CHECK (loot_order BETWEEN 0 AND 2),
    alpha_cursor INTEGER NOT NULL DEFAULT 0 CHECK (alpha_cursor BETWEEN 0 AND 4294967295)
);

CREATE TABLE IF NOT EXISTS team_members (
    player_id INTEGER PRIMARY KEY REFERENCES players (id),
    team_id INTEGER NOT NULL REFERENCES teams (id) ON DELETE CASCADE,
    position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 5),
    UNIQUE (team_id, position)
);

CREATE TABLE IF NOT EXISTS admin_users (
    id INTEGER PRIMARY KEY,
    username TEXT NOT NULL UNIQUE COLLATE NOCASE,
    password_salt BLOB NOT NULL,
    password_hash BLOB NOT NULL
);

CREATE TABLE IF NOT EXISTS admin_sessions (
    token_hash BLOB PRIMARY KEY,
    admin_id INTEGER NOT NULL REFERENCES admin_users (id) ON DELETE CASCADE,
    expires_at INTEGER NOT NULL
);
